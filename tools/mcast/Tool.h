// What the commands of mcast share: the common options, the errors told to people, and the
// opening of a component with the reason when it fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <skylark/MulticastSocket.h>

namespace mcast {

using skylark::String;
using skylark::TMulticastSocket;

// Exit codes.
enum : int { kOk = 0, kFailure = 1, kUsage = 2 };

// An error for people: the sentence to print and the exit code.
struct ToolError : std::runtime_error {
  ToolError(int code, const std::string& sentence) : std::runtime_error(sentence), Code(code) {}
  int Code;
};

struct CommonOptions {
  std::optional<std::string> Group;  // default: the component's
  std::int32_t Port = 6000;
  // An address or an interface name ("lo": its first address); default: the component's, the
  // host's first address.
  std::optional<std::string> Interface;
  std::optional<std::int32_t> SendBuf;
  std::optional<std::int32_t> RecvBuf;
};

// A closed component with the options applied; a value that the component refuses is told in
// a sentence naming it and what is allowed (ToolError, kUsage).
std::unique_ptr<TMulticastSocket> MakeSocket(const CommonOptions& options, bool canRead = true,
                                             bool canWrite = true);
// Opens `socket`; when it fails, finds out why (ToolError, kFailure).
void Open(TMulticastSocket& socket);
// "225.0.0.1:6000 on 127.0.0.1"
std::string Describe(const TMulticastSocket& socket);
// The sentence for a receive thread that an exception from the handler ended, while the
// component stays open and delivers nothing; empty while it receives.
std::string ReceiveStopped(const TMulticastSocket& socket);

// Set by Ctrl-C (SIGINT) or SIGTERM once InstallStopSignals has run.
extern std::atomic<bool> gStopRequested;
void InstallStopSignals();

// The commands; each returns the exit code.
struct ListenOptions {
  std::optional<long> Count;
  std::optional<double> Seconds;
  bool Json = false;
  bool Stats = false;
};
int Listen(const CommonOptions& common, const ListenOptions& options);

struct SendOptions {
  long Repeat = 1;
  std::optional<double> Rate;
  bool Seq = false;
  std::optional<std::string> File;  // "-": each line of standard input
  std::vector<std::string> Text;
};
int Send(const CommonOptions& common, const SendOptions& options);

int Chat(const CommonOptions& common, const std::string& nick);
int Echo(const CommonOptions& common);
struct PingOptions {
  long Count = 4;
  long IntervalMs = 1000;  // 0: flood, paced by Window
  long Window = 1;
  bool Json = false;
};
int Ping(const CommonOptions& common, const PingOptions& options);
int Addrs(bool json);
int Demo(const CommonOptions& common);

}  // namespace mcast
