/*
 * Pins the text form of ping datagrams, the summary of round-trip times and the per-responder
 * count of replies, using literal strings and small numbers worked by hand. A reply wraps the
 * probe it answers, so reading one back takes two parses. The tally tests count probes as sent
 * before they feed replies, because a reply is accepted only for a number already counted. Each
 * test builds its own objects, so their order does not matter.
 */
#include "tools/mcast/Probe.h"

#include <gtest/gtest.h>

#include "tools/mcast/PingTally.h"
#include "tools/mcast/RoundTrips.h"

namespace mcast {
namespace {

TEST(Probe, ProbeAndReplyRoundTrip) {
  const std::string probe = ProbeText("0123456789abcdef", 42, 123456789012345);
  EXPECT_EQ(probe, "PING 0123456789abcdef 42 123456789012345");
  const std::string reply = ReplyText(IdentityOf("host-1", 4242), probe);
  EXPECT_EQ(reply, "ECHO host-1/4242 " + probe);
  ASSERT_TRUE(IsReply(reply));
  const auto r = ParseReply(reply);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Identity, "host-1/4242");
  const auto p = ParseProbe(r->Answered);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Token, "0123456789abcdef");
  EXPECT_EQ(p->Seq, 42u);
  EXPECT_EQ(p->SentNs, 123456789012345);
}

TEST(Probe, MalformedDatagramsAreNotProbesOrReplies) {
  // Each entry breaks one rule: a missing field, a token with a non-hex letter or only 15 digits,
  // a signed number, trailing text, a time too large for 64 bits, or a reply in place of a probe.
  for (const char* bad :
       {"", "PING", "PING 0123456789abcdef 1", "PING 0123456789abcdeg 1 2",
        "PING 0123456789abcde 1 2", "PING 0123456789abcdef -1 2", "PING 0123456789abcdef 1 +2",
        "PING 0123456789abcdef 1 2 3", "PING 0123456789abcdef 1x 2",
        "PING 0123456789abcdef 1 99999999999999999999", "ECHO x/1 PING 0123456789abcdef 1 2"})
    EXPECT_FALSE(ParseProbe(bad)) << bad;
  // The double blank leaves the identity empty, and "ECHO x/1" ends before any answered text.
  for (const char* bad : {"", "ECHO", "ECHO ", "ECHO  x", "ECHO x/1", "PING x/1 y"})
    EXPECT_FALSE(ParseReply(bad)) << bad;
}

TEST(Probe, IdentityHoldsNoBlankOrControl) {
  // Blank, tab, escape and "[" each become one underscore, which gives the two in a row before
  // "0m"; dot, underscore and hyphen stay.
  EXPECT_EQ(IdentityOf("a b\tc\x1b[0m.d_e-f", 7), "a_b_c__0m.d_e-f/7");
  EXPECT_EQ(IdentityOf("", 1), "unnamed/1");
  const std::string own = OwnIdentity();
  // A blank inside the identity would end it early when the reply is parsed.
  EXPECT_EQ(own.find(' '), std::string::npos);
  EXPECT_NE(own.find('/'), std::string::npos);
}

TEST(Probe, ReplyToTheLongestDatagramIsCutToFit) {
  // 65507 bytes is the largest UDP payload over IPv4. The prefix "ECHO h/1 " adds 9, so an uncut
  // reply would have 65516 bytes and could not be sent.
  const std::string longest(65507, 'x');
  EXPECT_EQ(ReplyText("h/1", longest).size(), 65507u);
}

TEST(RoundTrips, NearestRank) {
  EXPECT_FALSE(Summarize({}));
  const auto one = Summarize({2.5});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Min, 2.5);
  EXPECT_EQ(one->Median, 2.5);
  EXPECT_EQ(one->P99, 2.5);
  EXPECT_EQ(one->Max, 2.5);
  std::vector<double> hundred;
  // Pushed in descending order, so the expected ranks hold only if Summarize orders the times
  // itself.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  const auto t = Summarize(hundred);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Min, 1);
  EXPECT_EQ(t->Median, 50);
  EXPECT_EQ(t->P99, 99);
  EXPECT_EQ(t->Max, 100);
  const auto two = Summarize({1, 3});
  // Rank 0.5 * 2 = 1 picks the lower time; the median is always a measured value, not the mean 2.
  EXPECT_EQ(two->Median, 1);
  // Five times: the ranks 2.5 and 4.95 round up to 3 and 5, where rounding down would give 2
  // and 4.
  const auto five = Summarize({50, 10, 40, 20, 30});
  ASSERT_TRUE(five);
  EXPECT_EQ(five->Min, 10);
  EXPECT_EQ(five->Median, 30);
  EXPECT_EQ(five->P99, 50);
  EXPECT_EQ(five->Max, 50);
}

TEST(PingTally, CountsFirstRepliesAndDuplicatesPerResponder) {
  TPingTally t;
  EXPECT_EQ(t.CountProbe(), 1u);
  EXPECT_EQ(t.CountProbe(), 2u);
  // Duplicate means this responder already answered this Seq; First means no responder had. So a/1
  // answering probe 2 after b/2 is neither.
  struct Step {
    const char* Identity;
    std::uint64_t Seq;
    bool Duplicate, First;
  } steps[] = {
      {"b/2", 2, false, true}, {"a/1", 2, false, false}, {"b/2", 2, true, false},
      {"a/1", 1, false, true}, {"b/2", 1, false, false},
  };
  double ms = 1;
  for (const Step& s : steps) {
    const auto r = t.Reply(s.Identity, std::string("10.0.0.") + s.Identity[0], s.Seq, ms++);
    ASSERT_TRUE(r) << s.Identity << " " << s.Seq;
    EXPECT_EQ(r->Duplicate, s.Duplicate) << s.Identity << " " << s.Seq;
    EXPECT_EQ(r->First, s.First) << s.Identity << " " << s.Seq;
  }
  EXPECT_EQ(t.Sent(), 2);
  // Five replies came in, but the repeated one from b/2 counts only as a duplicate, here and in
  // Answers(2).
  EXPECT_EQ(t.Received(), 4);
  EXPECT_EQ(t.Duplicates(), 1);
  EXPECT_EQ(t.Answers(1), 2u);
  EXPECT_EQ(t.Answers(2), 2u);
  const auto by = t.ByResponder();
  ASSERT_EQ(by.size(), 2u);
  // Responders come in the order of their first reply, not by name: b/2 answered before a/1.
  EXPECT_EQ((std::vector<std::string>{by[0].Identity, by[0].From, by[1].Identity, by[1].From}),
            (std::vector<std::string>{"b/2", "10.0.0.b", "a/1", "10.0.0.a"}));
  EXPECT_EQ(by[0].Duplicates, 1);
  EXPECT_EQ(by[0].Times->Min, 1);
  EXPECT_EQ(by[1].Times->Max, 4);
}

// A reply may carry the pinger's token with any number: one for a probe never sent is
// ignored, and nothing is counted for it.
// Behind a switch that snoops IGMP the replies to the first probes cannot reach the pinger:
// loss is counted from each responder's first reply.
TEST(PingTally, LossCountsFromEachRespondersFirstReply) {
  TPingTally t;
  for (int i = 0; i < 5; ++i) t.CountProbe();
  for (std::uint64_t seq : {3, 2, 5}) t.Reply("late/1", "10.0.0.2:7", seq, 1.0);  // 4 lost
  for (std::uint64_t seq : {1, 2, 3, 4, 5}) t.Reply("all/2", "10.0.0.3:7", seq, 1.0);
  const auto r = t.ByResponder();
  ASSERT_EQ(r.size(), 2u);
  // FirstSeq is the lowest number answered, not the first to arrive: 3 came before 2, yet it is 2.
  // Counted then spans probes 2 to 5, which is 4, against 3 received.
  EXPECT_EQ(
      (std::vector<long long>{r[0].Received, static_cast<long long>(r[0].FirstSeq), r[0].Counted}),
      (std::vector<long long>{3, 2, 4}));
  EXPECT_EQ(
      (std::vector<long long>{r[1].Received, static_cast<long long>(r[1].FirstSeq), r[1].Counted}),
      (std::vector<long long>{5, 1, 5}));
  EXPECT_EQ(t.Counted(), 9);
  EXPECT_EQ(t.Received(), 8);
}

TEST(PingTally, AReplyToAProbeNeverSentIsIgnored) {
  // With three probes sent, 0 lies below the first number and 4 just past the last. 1 << 63 turns
  // negative as a signed 64-bit value, so a signed comparison with the count would let it through.
  for (std::uint64_t seq :
       {std::uint64_t{0}, std::uint64_t{4}, std::uint64_t{5000}, std::uint64_t{1} << 63}) {
    // A fresh tally for each number keeps one case from hiding what another left behind.
    TPingTally t;
    for (int i = 0; i < 3; ++i) t.CountProbe();
    EXPECT_FALSE(t.Reply("a/1", "10.0.0.1", seq, 1.0)) << seq;
    EXPECT_EQ(t.Received(), 0) << seq;
    EXPECT_EQ(t.Responders(), 0u) << seq;
    EXPECT_EQ(t.Answers(seq), 0u) << seq;
    // The tables still hold what a good reply gives them.
    ASSERT_TRUE(t.Reply("a/1", "10.0.0.1", 3, 1.0)) << seq;
    EXPECT_EQ(t.Answers(3), 1u) << seq;
    EXPECT_EQ(t.ByResponder().at(0).Received, 1) << seq;
  }
}

}  // namespace
}  // namespace mcast
