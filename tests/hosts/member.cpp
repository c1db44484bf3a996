// A group member that the test bed drives over standard input, so that it can look at the
// process between the steps: what it holds while the component is open, and what is left once
// the component has closed while the process goes on.
//
//   testbed_member GROUP PORT LOCAL_ADDRESS
//
// Commands, one a line, each answered with one line on standard output:
//   open   -> "open" or "failed"
//   count  -> "received N" (datagrams handed to the handler since the start)
//   close  -> "closed"
//   quit   -> ends the process (so does the end of standard input)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <skylark/MulticastSocket.h>

namespace {

using skylark::String;
using skylark::TMulticastSocket;

struct TCounter {
  std::atomic<long> Received{0};
  void DataArrive(const void*, std::int32_t, String, std::uint16_t) { ++Received; }
};

void Answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s GROUP PORT LOCAL_ADDRESS\n", argv[0]);
    return 2;
  }
  TMulticastSocket socket(nullptr);
  const std::string group = argv[1], local = argv[3];
  socket.SetGroupAddress(group);
  socket.SetGroupPort(std::atoi(argv[2]));
  socket.SetLocalIP(local);
  if (socket.GroupAddress() != group || socket.LocalAddress() != local) {
    std::fprintf(stderr, "refused: group %s on %s (kept %s on %s)\n", group.c_str(), local.c_str(),
                 socket.GroupAddress().c_str(), socket.LocalAddress().c_str());
    return 2;
  }
  socket.SetCanWrite(false);
  socket.SetRecvBufSize(TMulticastSocket::kMaxBufSize);
  TCounter counter;
  socket.SetOnRecv(skylark::TUDPOnRecv::Bind<&TCounter::DataArrive>(&counter));

  for (std::string command; std::getline(std::cin, command);) {
    if (command == "open") {
      socket.SetActived(true);
      Answer(socket.Actived() ? "open" : "failed");
    } else if (command == "count") {
      Answer("received " + std::to_string(counter.Received.load()));
    } else if (command == "close") {
      socket.SetActived(false);
      Answer("closed");
    } else if (command == "quit") {
      break;
    } else {
      Answer("unknown command: " + command);
    }
  }
  return 0;
}
