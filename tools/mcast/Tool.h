// What the commands of mcast share: the common options, the errors told to people, the opening
// of a component with the component's reason when it fails, and the watch on its receive thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <skylark/MulticastSocket.h>
#include "tools/common/StopWait.h"
#include "tools/common/Text.h"
#include "tools/mcast/GroupSocket.h"

namespace mcast {

using skylark::String;
using skylark::TMulticastSocket;
using skylark::TMulticastSocket6;
using tools::Counted;
using tools::Shown;
using tools::TStopWait;

// Exit codes.
enum : int { kOk = 0, kFailure = 1, kUsage = 2 };

// An error for people: the sentence to print and the exit code.
struct ToolError : std::runtime_error {
  ToolError(int code, const std::string& sentence) : std::runtime_error(sentence), Code(code) {}
  int Code;
};

struct CommonOptions {
  // A group, or SOURCE@GROUP (a source, or several separated by commas, to join the group
  // from; an IPv6 one in brackets or not: "[2001:db8::9]@ff3e::1"); default: the component's
  // group, from any source. An IPv6 group (any text with a colon) takes TMulticastSocket6.
  std::optional<std::string> Group;
  // -6: TMulticastSocket6 whatever the group (its default group without -g).
  bool IPv6 = false;
  std::optional<std::int32_t> Port;  // default: the component's
  // An address of the group's family or an interface name ("lo": its first address of that
  // family); default: the component's, the host's first address.
  std::optional<std::string> Interface;
  std::optional<std::int32_t> SendBuf;
  std::optional<std::int32_t> RecvBuf;
  // Senders to join the group from (-s, repeatable), beside a SOURCE@ of Group.
  std::vector<std::string> Sources;
  std::optional<std::int32_t> KernelRecvBuf;
  // For the commands that send.
  std::optional<std::int32_t> TimeToLive;
  bool NoLoop = false;
};

// The sources of `o`, as SourceAddress takes them: those of -s, then SOURCE@ of the group,
// joined by commas, each without brackets around it; and the group without its SOURCE@ or its
// brackets.
struct GroupAndSources {
  std::optional<std::string> Group;
  std::string Sources;
};
GroupAndSources SplitGroup(const CommonOptions& o);
// Whether `o` asks for IPv6: -6, or an IPv6 group.
bool UsesIPv6(const CommonOptions& o);

// What the component's description of `property` says, for an option's help: the value that a
// new component (`fresh`) holds, as it reads ("225.0.0.1", "6000"), and the writer's rule
// ("takes 2048 to 63488").
std::string NewValue(const skylark::TComponent& fresh, const char* property);
std::string Rule(const skylark::TComponent& fresh, const char* property);

// A closed component of the family that `options` asks for, with the options applied; a value
// that the component refuses is told in a sentence naming it and what is allowed (ToolError,
// kUsage), and, where the value is of the other family, how to ask for that one.
std::unique_ptr<TGroupSocket> MakeSocket(const CommonOptions& options, bool canRead = true,
                                         bool canWrite = true);
// Opens `socket`; when it fails, says why in the component's words, and who holds the port when
// the port is taken (ToolError, kFailure).
void Open(TGroupSocket& socket);
// "225.0.0.1:6000 on 127.0.0.1"; "10.0.0.9@232.1.1.1:6000 on 10.0.0.1" from a source;
// "2001:db8::9@[ff3e::1]:6000 on fd00::1" for IPv6.
std::string Describe(const TGroupSocket& socket);
// "232.1.1.1:6000", or "10.0.0.9@232.1.1.1:6000" from a source; "[ff15::1]:6000".
std::string GroupText(const TGroupSocket& socket);
// "127.0.0.1:6000", "[fd00::2]:6000": an address with a port, an IPv6 one in brackets.
std::string HostPort(const std::string& address, long port);
// The sources of SourceAddress, each as written without blanks (none: any source).
std::vector<std::string> SourcesOf(const TGroupSocket& socket);
// The sentence for a receive thread that an exception from the handler ended, while the
// component stays open and delivers nothing; empty while it receives. Once the component is
// closed after such an end, the sentence is there for certain.
std::string ReceiveStopped(const TGroupSocket& socket);
// ": the component's reason" for a refused Send, or "" when it gives none.
std::string SendRefusal(const TGroupSocket& socket);

// A command's handler, watched: when it raises, the command's wait is woken at once (and the
// exception goes on to the component, which ends its receive thread and keeps the message). So
// a command learns of the end without looking at the component again and again.
class TReceiveWatch {
 public:
  TReceiveWatch(TStopWait& stop, skylark::TUDPOnRecv handler) : FStop(stop), FHandler(handler) {}
  TReceiveWatch(const TReceiveWatch&) = delete;
  TReceiveWatch& operator=(const TReceiveWatch&) = delete;

  // The handler to give the component; valid while this watch lives.
  skylark::TUDPOnRecv Handler() { return skylark::TUDPOnRecv::Bind(*this); }
  // The handler raised: the receive thread ends.
  bool Ended() const { return FEnded.load(); }

  void operator()(const void* buffer, std::int32_t len, const String& fromIP,
                  std::uint16_t fromPort);

 private:
  TStopWait& FStop;
  const skylark::TUDPOnRecv FHandler;
  std::atomic<bool> FEnded{false};
};

// The commands; each returns the exit code. Each ends early, as after its last datagram, once
// `stop` has taken Ctrl-C or SIGTERM.
struct ListenOptions {
  std::optional<long> Count;
  std::optional<double> Seconds;
  bool Json = false;
  bool Stats = false;
  // Every so many seconds, and at the end: loss, reordering and duplicates per sender by
  // sequence number, in place of a line per datagram.
  std::optional<double> Report;
  bool Quiet = false;  // no line per datagram: only the counts
};
int Listen(const CommonOptions& common, const ListenOptions& options, TStopWait& stop);

struct SendOptions {
  long Repeat = 1;
  std::optional<double> Rate;
  bool Seq = false;
  // The load mode: datagrams of Size bytes, each with its sequence number, at Rate or at
  // Bitrate ("800k", "10M": bits per second of payload) for Duration seconds.
  std::optional<long> Size;
  std::optional<std::string> Bitrate;
  std::optional<double> Duration;
  std::optional<std::string> File;  // "-": each line of standard input
  std::vector<std::string> Text;
};
int Send(const CommonOptions& common, const SendOptions& options, TStopWait& stop);

int Chat(const CommonOptions& common, const std::string& nick, TStopWait& stop);
int Echo(const CommonOptions& common, TStopWait& stop);
struct PingOptions {
  long Count = 4;
  double IntervalMs = 1000;  // 0: flood, paced by Window
  long Window = 1;
  bool Json = false;
};
int Ping(const CommonOptions& common, const PingOptions& options, TStopWait& stop);
int Addrs(bool json);
int Demo(const CommonOptions& common, TStopWait& stop);

}  // namespace mcast
