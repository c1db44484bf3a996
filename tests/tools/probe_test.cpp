#include "tools/mcast/Probe.h"

#include <gtest/gtest.h>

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
  for (const char* bad :
       {"", "PING", "PING 0123456789abcdef 1", "PING 0123456789abcdeg 1 2",
        "PING 0123456789abcde 1 2", "PING 0123456789abcdef -1 2", "PING 0123456789abcdef 1 +2",
        "PING 0123456789abcdef 1 2 3", "PING 0123456789abcdef 1x 2",
        "PING 0123456789abcdef 1 99999999999999999999", "ECHO x/1 PING 0123456789abcdef 1 2"})
    EXPECT_FALSE(ParseProbe(bad)) << bad;
  for (const char* bad : {"", "ECHO", "ECHO ", "ECHO  x", "ECHO x/1", "PING x/1 y"})
    EXPECT_FALSE(ParseReply(bad)) << bad;
}

TEST(Probe, IdentityHoldsNoBlankOrControl) {
  EXPECT_EQ(IdentityOf("a b\tc\x1b[0m.d_e-f", 7), "a_b_c__0m.d_e-f/7");
  EXPECT_EQ(IdentityOf("", 1), "unnamed/1");
  const std::string own = OwnIdentity();
  EXPECT_EQ(own.find(' '), std::string::npos);
  EXPECT_NE(own.find('/'), std::string::npos);
}

TEST(Probe, ReplyToTheLongestDatagramIsCutToFit) {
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
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  const auto t = Summarize(hundred);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Min, 1);
  EXPECT_EQ(t->Median, 50);
  EXPECT_EQ(t->P99, 99);
  EXPECT_EQ(t->Max, 100);
  const auto two = Summarize({1, 3});
  EXPECT_EQ(two->Median, 1);
}

}  // namespace
}  // namespace mcast
