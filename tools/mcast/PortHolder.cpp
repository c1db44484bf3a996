#include "tools/mcast/PortHolder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "tools/common/Text.h"

namespace mcast {
namespace {

namespace fs = std::filesystem;

// The socket inodes of the table (/proc/net/udp or udp6) bound to `port` at an address that
// `overlaps` takes, as the kernel prints it: the hex of its 32-bit words as stored.
void SocketInodes(const char* table, std::uint16_t port,
                  const std::function<bool(const std::string&)>& overlaps,
                  std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (overlaps(local.substr(0, colon))) inodes.insert("socket:[" + inode + "]");
  }
}

// A word of an address as the kernel prints it, which read back compares equal to the word of
// this machine.
in_addr_t Word(const std::string& hex) {
  return static_cast<in_addr_t>(std::strtoul(hex.c_str(), nullptr, 16));
}

// An IPv4 binding that overlaps `address`: in udp, or in udp6 as the wildcard or mapped
// (::ffff:a.b.c.d), the IPv6 bindings that take IPv4 ports.
bool OverlapsIPv4(const std::string& host, in_addr_t address, bool six) {
  in_addr_t bound;
  if (!six) {
    bound = Word(host);
  } else if (host == std::string(32, '0')) {
    bound = INADDR_ANY;
  } else if (host.size() == 32 && host.compare(0, 24, "0000000000000000FFFF0000") == 0) {
    bound = Word(host.substr(24));
  } else {
    return false;
  }
  return address == INADDR_ANY || bound == INADDR_ANY || bound == address;
}

std::string ProcessName(const fs::path& process) {
  std::ifstream in(process / "comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "a program" : tools::Shown(name);
}

// The processes that hold one of `inodes`, in process order.
std::vector<std::string> Holders(const std::set<std::string>& inodes) {
  if (inodes.empty()) return {};
  // Processes come and go while we look: every step takes an error code and never throws.
  std::vector<std::pair<long, std::string>> found;
  const fs::directory_iterator end;
  std::error_code error;
  for (fs::directory_iterator process("/proc", error); !error && process != end;
       process.increment(error)) {
    const std::string pid = process->path().filename();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::error_code unreadable;
    for (fs::directory_iterator fd(process->path() / "fd", unreadable); !unreadable && fd != end;
         fd.increment(unreadable)) {
      std::error_code gone;
      if (inodes.count(fs::read_symlink(fd->path(), gone).string()) == 0) continue;
      found.emplace_back(std::atol(pid.c_str()),
                         ProcessName(process->path()) + " (pid " + pid + ")");
      break;
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> holders;
  for (auto& [pid, text] : found) holders.push_back(std::move(text));
  return holders;
}

}  // namespace

std::vector<std::string> UdpPortHolders(std::uint16_t port, in_addr_t address) {
  std::set<std::string> inodes;
  SocketInodes(
      "/proc/net/udp", port,
      [&](const std::string& host) { return OverlapsIPv4(host, address, false); }, inodes);
  SocketInodes(
      "/proc/net/udp6", port,
      [&](const std::string& host) { return OverlapsIPv4(host, address, true); }, inodes);
  return Holders(inodes);
}

std::vector<std::string> UdpPortHolders6(std::uint16_t port, const in6_addr& address) {
  char text[33];
  for (int word = 0; word < 4; ++word) {
    std::uint32_t w;
    std::memcpy(&w, address.s6_addr + 4 * word, sizeof w);
    std::snprintf(text + 8 * word, 9, "%08X", w);
  }
  const std::string wildcard(32, '0'), own = text;
  std::set<std::string> inodes;
  SocketInodes(
      "/proc/net/udp6", port,
      [&](const std::string& host) { return host == wildcard || own == wildcard || host == own; },
      inodes);
  return Holders(inodes);
}

}  // namespace mcast
