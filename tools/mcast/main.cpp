// mcast: send to, listen on, chat, echo and ping an IPv4 multicast group through
// TMulticastSocket, or an IPv6 one through TMulticastSocket6; `mcast demo` shows the whole path
// in one process.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "tools/mcast/Suggest.h"
#include "tools/mcast/Tool.h"

namespace {

// The defaults and the rules in the help are the components' own: what a new component of each
// class holds, and what its writers take.
struct TFresh {
  const mcast::TMulticastSocket Four{nullptr};
  const mcast::TMulticastSocket6 Six{nullptr};
};

void AddCommon(CLI::App* command, mcast::CommonOptions& o, const TFresh& fresh) {
  using mcast::NewValue, mcast::Rule;
  command->add_option("-g,--group", o.Group,
                      "multicast group (default " + NewValue(fresh.Four, "GroupAddress") + ", " +
                          NewValue(fresh.Six, "GroupAddress") +
                          " with -6; an IPv6 group needs no -6), or SOURCE@GROUP to join it "
                          "from SOURCE only ([2001:db8::9]@ff3e::1)");
  command->add_flag("-6,--ipv6", o.IPv6,
                    "an IPv6 group (TMulticastSocket6), the default one without -g; Linux "
                    "carries no IPv6 multicast over lo, so -i names an interface that carries "
                    "it");
  command->add_option("-s,--source", o.Sources,
                      "join the group from this sender only (repeatable): SourceAddress, which " +
                          Rule(fresh.Four, "SourceAddress") +
                          " (IPv6 ones for an IPv6 group; default: any source)");
  command->add_option("-p,--port", o.Port,
                      "group port (default " + NewValue(fresh.Four, "GroupPort") + ")");
  command->add_option("-i,--interface", o.Interface,
                      "local address of the group's family to use, or an interface name for its "
                      "first address of that family (default: the host's first address, for "
                      "IPv6 the first on an interface that carries multicast; mcast addrs lists "
                      "them)");
  command->add_option("--sndbuf", o.SendBuf,
                      "socket send buffer in bytes; " + Rule(fresh.Four, "SendBufSize") +
                          "; also the longest datagram received whole (default " +
                          NewValue(fresh.Four, "SendBufSize") + ")");
  command->add_option("--rcvbuf", o.RecvBuf,
                      "socket receive buffer in bytes; " + Rule(fresh.Four, "RecvBufSize") +
                          " (default " + NewValue(fresh.Four, "RecvBufSize") + ")");
  command->add_option("--kernel-rcvbuf", o.KernelRecvBuf,
                      "the group socket's receive buffer in bytes instead (KernelRecvBufSize); " +
                          Rule(fresh.Four, "KernelRecvBufSize"));
}

// The options of the commands that send.
void AddSending(CLI::App* command, mcast::CommonOptions& o, const TFresh& fresh) {
  command->add_option("--ttl", o.TimeToLive,
                      "time-to-live (IPv6: hop limit) of the datagrams sent; " +
                          mcast::Rule(fresh.Four, "TimeToLive") + " (default " +
                          mcast::NewValue(fresh.Four, "TimeToLive") + ")");
  command->add_flag("--no-loop", o.NoLoop,
                    "this host's own sockets do not get what is sent (MulticastLoop False; "
                    "datagrams sent on the loopback interface still come back in)");
}

std::string CommandList(const std::vector<std::string>& names) {
  std::string list;
  // Three names give "a, b or c", two give "a or b", and one stands alone.
  for (std::size_t i = 0; i < names.size(); ++i)
    list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return list;
}

// The sentence for a missing or mistyped command, before the parser would answer only
// "A subcommand is required". Only the first word can be one: mcast itself takes no option
// with a value.
std::optional<std::string> UnknownCommand(CLI::App& app, int argc, char** argv) {
  std::vector<std::string> names;
  // The filter that accepts everything matters: without one, CLI11 returns only the subcommands
  // already parsed, and nothing is parsed yet. The commands must therefore be registered before
  // this function is called.
  for (const auto* command : app.get_subcommands([](CLI::App*) { return true; }))
    names.push_back(command->get_name());
  if (argc < 2) return "give a command: " + CommandList(names) + " (mcast --help tells more)";
  const std::string word = argv[1];
  // Options such as --help, known commands and an empty word are left to the parser.
  if (word.empty() || word[0] == '-' || std::find(names.begin(), names.end(), word) != names.end())
    return std::nullopt;
  const std::string said = "unknown command \"" + tools::Shown(word) + "\"";
  // "lsiten" is one swap away from "listen" and gets the suggestion; a word with no near command
  // gets the whole list instead.
  if (auto near = mcast::Nearest(word, names)) return said + "; did you mean \"" + *near + "\"?";
  return said + "; the commands are " + CommandList(names);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"mcast: exchange UDP datagrams with an IPv4 or IPv6 multicast group"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "mcast " MCAST_VERSION);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "mcast: " + std::string(e.what()) + "\nmcast --help tells more\n";
  });
  mcast::CommonOptions common;
  const TFresh fresh;

  mcast::ListenOptions listen;
  auto* listenCmd = app.add_subcommand("listen", "join the group and print each datagram");
  AddCommon(listenCmd, common, fresh);
  listenCmd->add_option("--count", listen.Count, "stop after N datagrams");
  listenCmd->add_option("--seconds", listen.Seconds, "stop after S seconds");
  listenCmd->add_flag("--json", listen.Json, "one JSON object per datagram");
  listenCmd->add_flag("--stats", listen.Stats,
                      "the rate each second on stderr (one line that updates on a terminal)");
  listenCmd->add_option("--report", listen.Report,
                        "every SECONDS and at the end, each sender's datagrams lost, reordered "
                        "and duplicated by sequence number (mcast send --seq, --duration), in "
                        "place of a line per datagram");
  listenCmd->add_flag("--quiet", listen.Quiet,
                      "print no datagram, only count them: the summary, and with --stats the "
                      "totals of each second");

  mcast::SendOptions send;
  auto* sendCmd = app.add_subcommand("send", "send text, a file or standard input");
  AddCommon(sendCmd, common, fresh);
  AddSending(sendCmd, common, fresh);
  sendCmd->add_option("--repeat", send.Repeat, "send each datagram N times")->capture_default_str();
  sendCmd->add_option("--rate", send.Rate,
                      "datagrams per second, evenly spaced from the start; a send that comes late "
                      "skips its slot rather than send a burst (default: as fast as it can)");
  sendCmd->add_flag("--seq", send.Seq, "put a sequence number in front (\"#1 \")");
  sendCmd->add_option("--size", send.Size,
                      "load mode: datagrams of this many bytes, each with its sequence number "
                      "(default 1400)");
  sendCmd->add_option("--bitrate", send.Bitrate,
                      "load mode: bits of payload per second, with k, M or G (800k, 10M); or "
                      "give --rate");
  sendCmd->add_option("--duration", send.Duration, "load mode: seconds to send for (default 10)");
  sendCmd->add_option("--file", send.File,
                      "send the file as one datagram; - sends each line of "
                      "standard input");
  sendCmd->add_option("TEXT", send.Text, "the text to send, words joined by spaces");

  std::string nick = std::getenv("USER") ? std::getenv("USER") : "anonymous";
  auto* chatCmd = app.add_subcommand("chat", "send each line typed, print what arrives");
  AddCommon(chatCmd, common, fresh);
  AddSending(chatCmd, common, fresh);
  chatCmd->add_option("--nick", nick, "the name in front of your lines")->capture_default_str();

  auto* echoCmd = app.add_subcommand("echo", "answer every datagram to the group");
  AddCommon(echoCmd, common, fresh);
  AddSending(echoCmd, common, fresh);

  mcast::PingOptions ping;
  auto* pingCmd = app.add_subcommand("ping", "time round trips to every `mcast echo` on the group");
  AddCommon(pingCmd, common, fresh);
  AddSending(pingCmd, common, fresh);
  pingCmd->get_option("--rcvbuf")
      ->description("socket receive buffer in bytes; " + mcast::Rule(fresh.Four, "RecvBufSize") +
                    " (default " + std::to_string(mcast::TMulticastSocket::kMaxBufSize) +
                    ": answers from many responders arrive at once)");
  pingCmd->add_option("--count", ping.Count, "probes to send")->capture_default_str();
  pingCmd
      ->add_option("--interval", ping.IntervalMs,
                   "milliseconds between probes, fractions too (0.5); 0 floods: a probe goes as "
                   "soon as fewer "
                   "than --window probes await replies (a probe awaits until every responder "
                   "answered it, 10 ms at most)")
      ->capture_default_str();
  pingCmd
      ->add_option("--window", ping.Window,
                   "when flooding, how many probes may await their replies at once")
      ->capture_default_str();
  pingCmd->add_flag("--json", ping.Json,
                    "one JSON object per reply, per responder and for the group (loss in "
                    "percent)");

  bool json = false;
  auto* addrsCmd = app.add_subcommand(
      "addrs", "the host's IPv4, IPv6 and hardware addresses, each with its interface");
  addrsCmd->add_flag("--json", json, "as JSON");

  auto* demoCmd = app.add_subcommand(
      "demo",
      "two components exchange datagrams on loopback (with -6 on an interface that "
      "carries IPv6 multicast)");
  AddCommon(demoCmd, common, fresh);
  AddSending(demoCmd, common, fresh);

  if (auto word = UnknownCommand(app, argc, argv)) {
    std::fprintf(stderr, "mcast: %s\n", word->c_str());
    return mcast::kUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? mcast::kOk : mcast::kUsage;
  }

  try {
    // Before any receive thread starts; every command ends on Ctrl-C or SIGTERM as after its
    // last datagram.
    tools::TStopWait stop;
    if (*listenCmd) return mcast::Listen(common, listen, stop);
    if (*sendCmd) return mcast::Send(common, send, stop);
    if (*chatCmd) return mcast::Chat(common, nick, stop);
    if (*echoCmd) return mcast::Echo(common, stop);
    if (*pingCmd) return mcast::Ping(common, ping, stop);
    if (*addrsCmd) return mcast::Addrs(json);
    if (*demoCmd) return mcast::Demo(common, stop);
  } catch (const mcast::ToolError& e) {
    std::fprintf(stderr, "mcast: %s\n", e.what());
    return e.Code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcast: %s\n", e.what());
    return mcast::kFailure;
  }
  return mcast::kUsage;
}
