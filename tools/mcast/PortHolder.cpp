#include "tools/mcast/PortHolder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tools/common/Text.h"

namespace mcast {
namespace {

namespace fs = std::filesystem;

// The socket inodes of /proc/net/udp (or udp6) bound to `port` at an address that overlaps
// `address`. The kernel prints an address as the hex of its 32-bit words as stored, so a word
// read back compares equal to an s_addr of this machine.
void SocketInodes(const char* table, bool six, std::uint16_t port, in_addr_t address,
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
    const std::string host = local.substr(0, colon);
    in_addr_t bound;
    if (six) {
      // Only the IPv6 wildcard and IPv4-mapped addresses (::ffff:a.b.c.d) take IPv4 ports.
      if (host.size() != 32) continue;
      if (host == std::string(32, '0')) {
        bound = INADDR_ANY;
      } else if (host.compare(0, 24, "0000000000000000FFFF0000") == 0) {
        bound = static_cast<in_addr_t>(std::strtoul(host.substr(24).c_str(), nullptr, 16));
      } else {
        continue;
      }
    } else {
      bound = static_cast<in_addr_t>(std::strtoul(host.c_str(), nullptr, 16));
    }
    if (address == INADDR_ANY || bound == INADDR_ANY || bound == address)
      inodes.insert("socket:[" + inode + "]");
  }
}

std::string ProcessName(const fs::path& process) {
  std::ifstream in(process / "comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "a program" : tools::Shown(name);
}

}  // namespace

std::vector<std::string> UdpPortHolders(std::uint16_t port, in_addr_t address) {
  std::set<std::string> inodes;
  SocketInodes("/proc/net/udp", false, port, address, inodes);
  SocketInodes("/proc/net/udp6", true, port, address, inodes);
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

}  // namespace mcast
