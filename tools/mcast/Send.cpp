// mcast send: text, a file, or each line of standard input, as datagrams to the group.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "tools/mcast/Format.h"
#include "tools/mcast/Tool.h"

namespace mcast {
namespace {

class TSender {
 public:
  TSender(TMulticastSocket& socket, const SendOptions& o) : FSocket(socket), FOptions(o) {}

  void Datagram(const std::string& payload) {
    for (long r = 0; r < FOptions.Repeat && !gStopRequested; ++r) {
      if (FOptions.Rate) {
        // Paced from the start, so a slow moment does not lower the rate over the run.
        std::this_thread::sleep_until(
            FStart +
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
                static_cast<double>(FSent + FRefused) / *FOptions.Rate)));
      }
      std::string bytes = FOptions.Seq ? WithSequence(++FNumber, payload) : payload;
      if (FSocket.Send(bytes.data(), static_cast<std::int32_t>(bytes.size())))
        ++FSent;
      else
        ++FRefused;
    }
  }
  long Sent() const { return FSent; }
  long Refused() const { return FRefused; }

 private:
  TMulticastSocket& FSocket;
  const SendOptions& FOptions;
  const std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  long FSent = 0, FRefused = 0;
  std::uint64_t FNumber = 0;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ToolError(kFailure, "cannot read " + path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() > static_cast<std::size_t>(TMulticastSocket::kMaxDatagram))
    throw ToolError(kFailure, path + " has " + std::to_string(bytes.size()) +
                                  " bytes; one datagram carries at most 65507");
  return bytes;
}

}  // namespace

int Send(const CommonOptions& common, const SendOptions& o) {
  if (o.Repeat < 0) throw ToolError(kUsage, "--repeat must not be negative");
  if (o.Rate && *o.Rate <= 0) throw ToolError(kUsage, "--rate must be above 0");
  if (o.File && !o.Text.empty()) throw ToolError(kUsage, "give either --file or TEXT, not both");
  if (!o.File && o.Text.empty()) throw ToolError(kUsage, "nothing to send: give TEXT or --file");
  std::string text;
  for (const auto& word : o.Text) text += (text.empty() ? "" : " ") + word;
  std::string file = o.File && *o.File != "-" ? ReadFile(*o.File) : "";

  auto socket = MakeSocket(common, false, true);
  InstallStopSignals();
  Open(*socket);
  TSender sender(*socket, o);
  if (o.File && *o.File == "-") {
    for (std::string line; !gStopRequested && std::getline(std::cin, line);) sender.Datagram(line);
  } else {
    sender.Datagram(o.File ? file : text);
  }
  socket->SetActived(false);
  std::printf("sent %ld datagrams to %s, %ld refused\n", sender.Sent(), Describe(*socket).c_str(),
              sender.Refused());
  return sender.Refused() == 0 ? kOk : kFailure;
}

}  // namespace mcast
