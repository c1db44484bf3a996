// The seam functions of the test build: record, maybe fail, guard, then forward to the OS.
#include "tests/support/SocketDouble.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/udp.h>

#ifdef SKYLARK_HAVE_URING
#include <liburing.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "platform/adapters.h"
#include "platform/sockets.h"
#include "tests/support/LoopbackGuard.h"

namespace skylark::sys::os {
#include "platform/adapters_calls.inc"
#include "platform/sockets_calls.inc"
}  // namespace skylark::sys::os

namespace skylark::test {

// A failure that fires once. Countdown is the number of matching calls still to come, the failing
// one included: 1 fails the next match, 3 lets two pass first. Option -1 matches a call whatever
// its option.
struct Fault {
  std::string Name;
  int Option;
  int Countdown;
  int Error;
};

// What the tests set and what the seam records, shared by all threads under Lock. An empty
// optional means that the OS answers; a set one replaces its answer, and an empty list inside it
// is still an answer: success with no entries.
struct SocketDouble::State {
  mutable std::mutex Lock;
  std::vector<SocketCall> Calls;
  std::vector<Fault> Faults;
  // Looked up before Faults and without regard to the option. While an error here applies to a
  // name, the counted faults of that name do not advance.
  std::map<std::string, int> EveryCallFails;
  std::optional<std::pair<int, std::size_t>> SegmentationRefused;  // errno, at or above
  // Datagrams that one segmented message may carry; a message with more is refused with EINVAL.
  std::optional<std::size_t> MostSegments;
  std::optional<std::string> HostName;
  std::optional<std::vector<std::string>> HostAddresses;
  std::optional<std::vector<std::string>> HostAddresses6;
  std::optional<std::vector<FakeInterfaceAddress>> InterfaceAddresses;
  std::optional<std::uint16_t> StartupVersion;
  std::optional<int> ProtocolNumber;
  std::optional<std::vector<FakeAdapter>> Adapters;
  // Written when the kernel accepts IP_MULTICAST_IF and erased on close. Reset leaves it and
  // WaitSets alone, because they describe descriptors that may still be open.
  std::map<int, in_addr_t> MulticastInterface;  // per socket, for the guard on sendto
  std::set<int> WaitSets;                       // epoll descriptors, whose close says so
  // There is one slot for a hook, so a second BeforeNext replaces a hook that has not run yet.
  std::string HookedCall;
  std::function<void()> Hook;

  // The errno of a fault set for `name`, taken from its countdown as a call would, or 0; records
  // nothing.
  int FaultFor(const std::string& name) {
    std::lock_guard lock(Lock);
    if (auto every = EveryCallFails.find(name); every != EveryCallFails.end()) return every->second;
    for (auto it = Faults.begin(); it != Faults.end(); ++it) {
      if (it->Name != name) continue;
      // Just the first fault with this name counts down; later ones wait for it to fire. With
      // countdowns 2 and 1 queued, the first call passes and the second and third fail.
      if (--it->Countdown != 0) return 0;
      // Copied before the erase, which destroys the fault that the iterator points to.
      const int error = it->Error;
      Faults.erase(it);
      return error;
    }
    return 0;
  }

  // Records `call`; returns the errno to fail it with, or 0, and where it was recorded.
  int Enter(SocketCall call, std::size_t* index = nullptr) {
    std::lock_guard lock(Lock);
    int error = 0;
    if (auto every = EveryCallFails.find(call.Name); every != EveryCallFails.end())
      error = every->second;
    for (auto it = Faults.begin(); error == 0 && it != Faults.end(); ++it) {
      // A fault for another option is passed over without touching its countdown, so faults on
      // different options of one call count separately.
      if (it->Name != call.Name || (it->Option != -1 && it->Option != call.Option)) continue;
      if (--it->Countdown == 0) {
        error = it->Error;
        Faults.erase(it);
      }
      // Stops at the first match whether or not it fired. This keeps one call from advancing two
      // faults, and keeps the loop from using the iterator that the erase made invalid.
      break;
    }
    if (error != 0) call.Result = -1;
    // Taken under the same lock as the push, so the index is this call's own even when several
    // threads record at once.
    if (index != nullptr) *index = Calls.size();
    Calls.push_back(std::move(call));
    return error;
  }
  template <class R>
  R Leave(std::size_t index, R result) {
    std::lock_guard lock(Lock);
    // The lock is free while the real call runs, so a Reset or ClearCalls may have emptied the
    // list since Enter gave out this index.
    if (index < Calls.size()) Calls[index].Result = static_cast<long>(result);
    return result;
  }
};

std::int32_t SocketCall::IntValue() const {
  std::int32_t v = 0;
  // Reads the first four recorded bytes in the machine's byte order, as setsockopt received them.
  // A shorter value, such as a one-byte option, gives 0.
  if (Value.size() >= sizeof v) std::memcpy(&v, Value.data(), sizeof v);
  return v;
}

SocketDouble::SocketDouble() : FState(new State) {}

SocketDouble& SocketDouble::Get() {
  // Never destroyed: the library's unload hook still calls the seam during exit.
  static SocketDouble* instance = new SocketDouble;
  return *instance;
}

bool SocketDouble::ReadsThroughUring() {
  // Decided on the first call and kept for the life of the process, so changing the environment
  // variable afterwards has no effect.
  static const bool uring = [] {
    const char* path = std::getenv("SKYLARK_RECEIVE_PATH");
    if (path != nullptr && std::string(path) == "recvmmsg") return false;
#ifdef SKYLARK_HAVE_URING
    // The ring that an open sets up, asked of the kernel once.
    io_uring ring{};
    // Goes to the OS layer directly, so the probe leaves no record and uses up no fault. A kernel
    // that lacks one of these flags, or does not permit io_uring, fails the setup, and the answer
    // is false.
    if (sys::os::uring_setup(
            4, 8, &ring,
            IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED) < 0)
      return false;
    // The probe ring is released at once; just the answer is kept.
    sys::os::uring_exit(&ring);
    return true;
#else
    return false;
#endif
  }();
  return uring;
}

void SocketDouble::Reset() {
  // One lock over the whole reset, so a call on another thread sees either the old settings or
  // none of them, not a mixture.
  std::lock_guard lock(FState->Lock);
  FState->Calls.clear();
  FState->Faults.clear();
  FState->EveryCallFails.clear();
  FState->SegmentationRefused.reset();
  FState->MostSegments.reset();
  FState->HostName.reset();
  FState->HostAddresses.reset();
  FState->HostAddresses6.reset();
  FState->InterfaceAddresses.reset();
  FState->StartupVersion.reset();
  FState->ProtocolNumber.reset();
  FState->Adapters.reset();
  FState->HookedCall.clear();
  FState->Hook = nullptr;
}

void SocketDouble::BeforeNext(const std::string& name, std::function<void()> hook) {
  std::lock_guard lock(FState->Lock);
  // The name is compared with the one given to RunHook. The hook stays set until such a call comes
  // or Reset drops it.
  FState->HookedCall = name;
  FState->Hook = std::move(hook);
}

std::vector<SocketCall> SocketDouble::Calls() const {
  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // recording.
  std::lock_guard lock(FState->Lock);
  return FState->Calls;
}

std::vector<SocketCall> SocketDouble::Calls(const std::string& name) const {
  std::lock_guard lock(FState->Lock);
  std::vector<SocketCall> out;
  for (const auto& c : FState->Calls)
    if (c.Name == name) out.push_back(c);
  return out;
}

std::vector<SocketCall> SocketDouble::CallsOn(int fd) const {
  std::lock_guard lock(FState->Lock);
  std::vector<SocketCall> out;
  // A socket call is recorded with Fd -1 because its descriptor does not exist yet, so it is found
  // by its result. The OS reuses descriptor numbers: after a close, the calls of a later socket
  // with the same number appear here too.
  for (const auto& c : FState->Calls)
    if (c.Fd == fd || (c.Name == "socket" && c.Result == fd)) out.push_back(c);
  return out;
}

void SocketDouble::ClearCalls() {
  std::lock_guard lock(FState->Lock);
  // Drops the records alone. Faults, countdowns, fakes and the hook stay, so a test can arrange
  // first and then look at just the calls that follow.
  FState->Calls.clear();
}

void SocketDouble::Fail(const std::string& name, int option, int nth, int error) {
  std::lock_guard lock(FState->Lock);
  // For example, Fail("setsockopt", -1, 2, ENOBUFS) takes the countdown from 2 to 1 on the first
  // setsockopt, which passes, and to 0 on the second, which fails with ENOBUFS.
  FState->Faults.push_back({name, option, nth, error});
}

void SocketDouble::FailEvery(const std::string& name, int error) {
  std::lock_guard lock(FState->Lock);
  // Stays in force until Reset; calling it again for the same name replaces the error.
  FState->EveryCallFails[name] = error;
}

void SocketDouble::RefuseSegmentation(int error, std::size_t atOrAbove) {
  std::lock_guard lock(FState->Lock);
  // The limit is compared with the UDP_SEGMENT size in bytes. At 1400, a message with segments of
  // 1472 is refused and one with 1200 goes through; 0 refuses every segmented message. Messages
  // without a segment size are not affected.
  FState->SegmentationRefused = std::pair{error, atOrAbove};
}

void SocketDouble::LimitSegments(std::size_t most) {
  std::lock_guard lock(FState->Lock);
  FState->MostSegments = most;
}

void SocketDouble::SetHostName(std::optional<std::string> name) {
  std::lock_guard lock(FState->Lock);
  FState->HostName = std::move(name);
}

void SocketDouble::SetHostAddresses(std::optional<std::vector<std::string>> addresses) {
  std::lock_guard lock(FState->Lock);
  FState->HostAddresses = std::move(addresses);
}

void SocketDouble::SetHostAddresses6(std::optional<std::vector<std::string>> addresses) {
  std::lock_guard lock(FState->Lock);
  FState->HostAddresses6 = std::move(addresses);
}

void SocketDouble::SetInterfaceAddresses(
    std::optional<std::vector<FakeInterfaceAddress>> addresses) {
  std::lock_guard lock(FState->Lock);
  // This one list feeds getifaddrs, getifaddrs6, getiflinks and both name and index lookups, so
  // their answers agree with each other.
  FState->InterfaceAddresses = std::move(addresses);
}

void SocketDouble::SetStartupVersion(std::optional<std::uint16_t> version) {
  std::lock_guard lock(FState->Lock);
  FState->StartupVersion = version;
}

void SocketDouble::SetProtocolNumber(std::optional<int> number) {
  std::lock_guard lock(FState->Lock);
  FState->ProtocolNumber = number;
}

void SocketDouble::SetAdapters(std::optional<std::vector<FakeAdapter>> adapters) {
  std::lock_guard lock(FState->Lock);
  FState->Adapters = std::move(adapters);
}

}  // namespace skylark::test

namespace skylark::sys {
namespace {

test::SocketDouble::State& S() {
  return test::SocketDouble::Get().state();
}

// Starts a record; fd stays -1 for calls that have no descriptor. Wrappers reuse the other fields
// for whatever argument a test may want to match, such as the epoll operation in Option.
test::SocketCall Call(const char* name, int fd = -1) {
  test::SocketCall c;
  c.Name = name;
  c.Fd = fd;
  return c;
}

// Runs the hook set for the next call named `name`, if any.
void RunHook(const std::string& name) {
  std::function<void()> hook;
  {
    // The hook is taken and cleared under one lock, so it runs once even when two threads reach
    // the same call together.
    std::lock_guard lock(S().Lock);
    if (S().Hook && S().HookedCall == name) {
      hook = std::move(S().Hook);
      // A moved-from std::function has no guaranteed state, so it is emptied explicitly; the test
      // of Hook above relies on that.
      S().Hook = nullptr;
    }
  }
  if (hook) hook();  // outside the lock: the hook may make socket calls of its own
}

// Records the call; when a fault is set for it, sets errno and gives true.
bool Failing(test::SocketCall call) {
  // The hook runs before the record is made, so calls that it makes are listed ahead of this one,
  // and a fault that it sets can already hit this call.
  RunHook(call.Name);
  // The record is moved away here, so callers copy out the fields they still need first. A call
  // that passes keeps its default Result, since the wrapper's later OS result is not written back.
  int error = S().Enter(std::move(call));
  if (error == 0) return false;
  errno = error;
  return true;
}

// Records the call and makes it through `real`, keeping its result in the record; -1 with
// errno when a fault is set for it.
template <class Real>
auto Recorded(test::SocketCall call, Real real) -> decltype(real()) {
  // Unlike Failing, this does not run a hook; recvmmsg, which supports one, calls RunHook itself
  // beforehand.
  std::size_t index = 0;
  if (int error = S().Enter(std::move(call), &index)) {
    errno = error;
    return -1;
  }
  // real() is evaluated before Leave takes the lock, so a call that blocks in the kernel does not
  // hold up recording on other threads.
  return S().Leave(index, real());
}

// Takes the address in network byte order. A refusal looks to the caller like a failed system
// call, with EPERM in errno.
bool Refused(in_addr_t address, const char* what, bool wildcardOk = false) {
  if (test::GuardAllows(address, what, wildcardOk)) return false;
  errno = EPERM;
  return true;
}

}  // namespace

int ServiceStartup(std::uint16_t version, ServiceRecord* record) {
  // The error is the return value here, not -1, so any fault set for this call gives this code
  // whatever errno it carries.
  if (Failing(Call("ServiceStartup"))) return 10091;  // "network subsystem unavailable"
  int rc = os::ServiceStartup(version, record);
  std::lock_guard lock(S().Lock);
  // Applied after the OS layer has filled the record, so just the version is faked; the other
  // fields and the return code stay as they were.
  if (S().StartupVersion && record != nullptr) record->Version = *S().StartupVersion;
  return rc;
}

int ServiceCleanup() {
  if (Failing(Call("ServiceCleanup"))) return -1;
  return os::ServiceCleanup();
}

int gethostname(char* name, std::size_t length) {
  if (Failing(Call("gethostname"))) return -1;
  std::optional<std::string> fake;
  {
    std::lock_guard lock(S().Lock);
    fake = S().HostName;
  }
  if (!fake) return os::gethostname(name, length);
  // The terminating null must fit too: a name of 8 characters needs a length of at least 9.
  if (fake->size() + 1 > length) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(name, fake->c_str(), fake->size() + 1);
  return 0;
}

namespace {

// Lays `addresses` out in `out` as the resolver does: the addresses, then the pointers to them.
void FakeHostEntry(const std::vector<std::string>& addresses, int family, HostEntry& out) {
  const std::size_t n = addresses.size();
  const std::size_t size = family == AF_INET6 ? 16 : 4;
  // Room for the addresses, one pointer for each plus a closing null, and 8 spare bytes for the
  // alignment gap, which is at most 7.
  out.Storage.assign(n * size + (n + 1) * sizeof(char*) + 8, 0);
  char* base = out.Storage.data();
  // Rounds the offset of the pointer table up to a multiple of 8. Three IPv4 addresses take 12
  // bytes, so the table starts at 16; with 8-byte pointers its four entries end at 48, within the
  // 52 bytes allotted.
  auto** pointers = reinterpret_cast<char**>(base + ((n * size + 7) & ~std::size_t{7}));
  for (std::size_t i = 0; i < n; ++i) {
    if (family == AF_INET6) {
      in6_addr a{};
      os::inet_pton6(addresses[i].c_str(), a);
      std::memcpy(base + i * size, &a, size);
    } else {
      in_addr_t a = os::inet_addr(addresses[i].c_str());
      std::memcpy(base + i * size, &a, size);
    }
    pointers[i] = base + i * size;
  }
  // Readers of h_addr_list stop at this null. With no addresses it is the first entry, which makes
  // a valid empty list.
  pointers[n] = nullptr;
  out.Entry = hostent{};
  out.Entry.h_addrtype = family;
  out.Entry.h_length = static_cast<int>(size);
  // Entry points into out.Storage, so it is usable just as long as that storage is neither changed
  // nor freed. h_name and h_aliases stay null in a faked entry.
  out.Entry.h_addr_list = pointers;
}

}  // namespace

int gethostbyname(const char* name, HostEntry& out) {
  auto call = Call("gethostbyname");
  call.Text = name;
  if (Failing(std::move(call))) return -1;
  std::optional<std::vector<std::string>> fake;
  {
    std::lock_guard lock(S().Lock);
    fake = S().HostAddresses;
  }
  // The faked list answers for whatever name is asked; the name itself is just recorded.
  if (!fake) return os::gethostbyname(name, out);
  FakeHostEntry(*fake, AF_INET, out);
  return 0;
}

int gethostbyname6(const char* name, HostEntry& out) {
  auto call = Call("gethostbyname6");
  call.Text = name;
  if (Failing(std::move(call))) return -1;
  std::optional<std::vector<std::string>> fake;
  {
    std::lock_guard lock(S().Lock);
    // Kept apart from the IPv4 list: faking one family leaves lookups of the other with the OS.
    fake = S().HostAddresses6;
  }
  if (!fake) return os::gethostbyname6(name, out);
  FakeHostEntry(*fake, AF_INET6, out);
  return 0;
}

namespace {

unsigned int FakeFlags(const test::FakeInterfaceAddress& f) {
  unsigned int flags = f.Up ? IFF_UP | IFF_RUNNING : 0;
  // The loopback interface is recognised by its name alone, and it does not get IFF_MULTICAST even
  // when the fake asks for it.
  if (f.Interface == "lo") flags |= IFF_LOOPBACK;
  if (f.Multicast && f.Interface != "lo") flags |= IFF_MULTICAST;
  return flags;
}

// The faked interfaces' names, each once, in their order: index i + 1 is names[i].
std::vector<std::string> FakeInterfaceNames(const std::vector<test::FakeInterfaceAddress>& fake) {
  // Entries on a, b, a give the names a, b, so a has index 1 and b has index 2. The numbering
  // starts at 1 because 0 means no interface.
  std::vector<std::string> names;
  for (const auto& f : fake)
    if (std::find(names.begin(), names.end(), f.Interface) == names.end())
      names.push_back(f.Interface);
  return names;
}

std::optional<std::vector<test::FakeInterfaceAddress>> FakeInterfaces() {
  std::lock_guard lock(S().Lock);
  return S().InterfaceAddresses;
}

}  // namespace

int getifaddrs(std::vector<InterfaceAddress>& out) {
  if (Failing(Call("getifaddrs"))) return -1;
  std::optional<std::vector<test::FakeInterfaceAddress>> fake;
  {
    std::lock_guard lock(S().Lock);
    fake = S().InterfaceAddresses;
  }
  if (!fake) return os::getifaddrs(out);
  out.clear();
  for (const auto& f : *fake) {
    if (f.Address.empty()) continue;  // an interface without an IPv4 address
    InterfaceAddress entry;
    entry.Interface = f.Interface;
    entry.Flags = FakeFlags(f);
    entry.Address.s_addr = os::inet_addr(f.Address.c_str());
    out.push_back(std::move(entry));
  }
  return 0;
}

int getifaddrs6(std::vector<InterfaceAddress6>& out) {
  if (Failing(Call("getifaddrs6"))) return -1;
  const auto fake = FakeInterfaces();
  if (!fake) return os::getifaddrs6(out);
  const std::vector<std::string> names = FakeInterfaceNames(*fake);
  out.clear();
  for (const auto& f : *fake) {
    // An interface without an IPv6 address is left out here but keeps its place in names, so the
    // indexes of the others do not shift.
    if (f.Address6.empty()) continue;
    InterfaceAddress6 entry;
    entry.Interface = f.Interface;
    entry.Flags = FakeFlags(f);
    entry.Index = static_cast<unsigned>(std::find(names.begin(), names.end(), f.Interface) -
                                        names.begin() + 1);
    os::inet_pton6(f.Address6.c_str(), entry.Address);
    // A link-local address is ambiguous without its interface, so it carries the index as its
    // scope: fe80::1 on the second interface gets 2, while 2001:db8::1 there gets 0.
    entry.ScopeId = IN6_IS_ADDR_LINKLOCAL(&entry.Address) ? entry.Index : 0;
    out.push_back(std::move(entry));
  }
  return 0;
}

unsigned int if_nametoindex(const char* name) {
  auto call = Call("if_nametoindex");
  call.Text = name;
  if (Failing(std::move(call))) return 0;
  const auto fake = FakeInterfaces();
  if (!fake) return os::if_nametoindex(name);
  const std::vector<std::string> names = FakeInterfaceNames(*fake);
  const auto at = std::find(names.begin(), names.end(), name);
  // The same numbering as in getifaddrs6, so an index from either can be passed to if_indextoname.
  if (at != names.end()) return static_cast<unsigned>(at - names.begin() + 1);
  errno = ENODEV;
  return 0;
}

int if_indextoname(unsigned int index, std::string& name) {
  // The index is recorded in the Fd field, as the adapter calls do with their number.
  if (Failing(Call("if_indextoname", static_cast<int>(index)))) return -1;
  const auto fake = FakeInterfaces();
  if (!fake) return os::if_indextoname(index, name);
  const std::vector<std::string> names = FakeInterfaceNames(*fake);
  // Index 0 has to be rejected before the lookup below, where 0 - 1 would wrap round to a huge
  // position.
  if (index == 0 || index > names.size()) {
    errno = ENXIO;
    return -1;
  }
  name = names[index - 1];
  return 0;
}

int inet_pton6(const char* text, in6_addr& out) {
  // Text conversions touch no socket, so they go straight through: they are not recorded and
  // cannot be made to fail.
  return os::inet_pton6(text, out);
}

std::string inet_ntop6(const in6_addr& address) {
  return os::inet_ntop6(address);
}

int getiflinks(std::vector<InterfaceLink>& out) {
  if (Failing(Call("getiflinks"))) return -1;
  std::optional<std::vector<test::FakeInterfaceAddress>> fake;
  {
    std::lock_guard lock(S().Lock);
    fake = S().InterfaceAddresses;
  }
  if (!fake) return os::getiflinks(out);
  // The interfaces of the faked addresses, each once, in their order.
  out.clear();
  for (const auto& f : *fake) {
    // Interfaces without any address are listed here, unlike in getifaddrs. When a name occurs
    // more than once, its first entry decides the flags.
    if (std::any_of(out.begin(), out.end(),
                    [&](const auto& l) { return l.Interface == f.Interface; }))
      continue;
    out.push_back({f.Interface, FakeFlags(f)});
  }
  return 0;
}

int getprotobyname(const char* name, ProtoEntry& out) {
  auto call = Call("getprotobyname");
  call.Text = name;
  if (Failing(std::move(call))) return -1;
  int rc = os::getprotobyname(name, out);
  std::lock_guard lock(S().Lock);
  // The real lookup has to succeed first; then its number alone is replaced.
  if (rc == 0 && S().ProtocolNumber) out.Entry.p_proto = *S().ProtocolNumber;
  return rc;
}

Socket socket(int domain, int type, int protocol) {
  auto call = Call("socket");
  call.Level = domain;
  // Type is stored as the option, so a fault can be aimed at one kind of socket. The comparison is
  // on the whole value, including flags such as SOCK_CLOEXEC.
  call.Option = type;
  call.Protocol = protocol;
  return Recorded(std::move(call), [&] { return os::socket(domain, type, protocol); });
}

int setsockopt(Socket s, int level, int option, const void* value, socklen_t length) {
  auto call = Call("setsockopt", s);
  call.Level = level;
  call.Option = option;
  call.Length = length;
  auto* bytes = static_cast<const unsigned char*>(value);
  // The bytes are copied now, since the caller's buffer may be gone by the time a test looks at
  // the record.
  call.Value.assign(bytes, bytes + length);
  if (Failing(std::move(call))) return -1;
  // The level is checked along with the option because option numbers are reused between levels.
  if (level == IPPROTO_IPV6 && (option == IPV6_MULTICAST_IF || option == IPV6_JOIN_GROUP ||
                                option == MCAST_JOIN_SOURCE_GROUP)) {
    // All name the interface by index: the join's follows its 16-byte group, the source join's
    // comes first.
    unsigned int interface = 0;
    if (option == IPV6_MULTICAST_IF && length == sizeof interface)
      std::memcpy(&interface, value, sizeof interface);
    else if (option == MCAST_JOIN_SOURCE_GROUP && length >= sizeof interface)
      std::memcpy(&interface, value, sizeof interface);
    else if (length >= sizeof(ipv6_mreq))
      std::memcpy(&interface, bytes + sizeof(in6_addr), sizeof interface);
    // A value too short to hold an interface leaves the index at 0, and the guard is then asked
    // about 0.
    if (!test::GuardAllowsInterface(
            interface, option == IPV6_MULTICAST_IF ? "a multicast interface" : "a group join")) {
      errno = EPERM;
      return -1;
    }
  }
  // A source-specific join names its interface where a plain one does (ip_mreq_source begins
  // as ip_mreq does).
  if (level == IPPROTO_IP && (option == IP_MULTICAST_IF || option == IP_ADD_MEMBERSHIP ||
                              option == IP_ADD_SOURCE_MEMBERSHIP)) {
    in_addr_t interface = 0;
    // IP_MULTICAST_IF takes either a bare 4-byte address or a structure that starts with a group,
    // where the interface address is in bytes 4 to 7. The joins use that second layout.
    if (option == IP_MULTICAST_IF && length == 4)
      std::memcpy(&interface, value, 4);
    else if (length >= 8)
      std::memcpy(&interface, bytes + 4, 4);
    if (Refused(interface, option == IP_MULTICAST_IF ? "a multicast interface" : "a group join"))
      return -1;
  }
  int rc = os::setsockopt(s, level, option, value, length);
  // Remembered after the kernel has accepted it, so a failed call leaves the earlier choice in
  // place. The IPv4 sends look it up to decide whether a multicast target may be used.
  if (rc == 0 && level == IPPROTO_IP && option == IP_MULTICAST_IF && length == 4) {
    std::lock_guard lock(S().Lock);
    std::memcpy(&S().MulticastInterface[s], value, 4);
  }
  return rc;
}

int getsockopt(Socket s, int level, int option, void* value, socklen_t* length) {
  auto call = Call("getsockopt", s);
  call.Level = level;
  call.Option = option;
  if (Failing(std::move(call))) return -1;
  return os::getsockopt(s, level, option, value, length);
}

int bind(Socket s, const sockaddr* address, socklen_t length) {
  auto call = Call("bind", s);
  call.Length = length;
  if (length >= sizeof(sockaddr_in6) && address->sa_family == AF_INET6) {
    std::memcpy(&call.Address6, address, sizeof(sockaddr_in6));
    // Copied before the record is moved into Failing, and needed by the guard afterwards.
    const in6_addr where6 = call.Address6.sin6_addr;
    if (Failing(std::move(call))) return -1;
    // Multicast addresses skip the guard for the same reason as in the IPv4 case below.
    if (!IN6_IS_ADDR_MULTICAST(&where6) && !test::GuardAllows6(where6, "a bind", true)) {
      errno = EPERM;
      return -1;
    }
    return os::bind(s, address, length);
  }
  if (length >= sizeof(sockaddr_in)) std::memcpy(&call.Address, address, sizeof(sockaddr_in));
  const in_addr_t where = call.Address.sin_addr.s_addr;
  if (Failing(std::move(call))) return -1;
  // Binding to a group only chooses what this socket receives: it sends nowhere.
  if (!IN_MULTICAST(ntohl(where)) && Refused(where, "a bind", true)) return -1;
  return os::bind(s, address, length);
}

namespace {

// The guard of an IPv6 send from `s` to `target`: a multicast one goes out of the interface that
// IPV6_MULTICAST_IF named on the socket.
bool Allowed6(Socket s, const in6_addr& target) {
  bool allowed = true;
  if (IN6_IS_ADDR_MULTICAST(&target)) {
    unsigned int interface = 0;
    socklen_t size = sizeof interface;
    // IPv4 sends use the remembered map, but here the kernel is asked for the socket's current
    // setting. The query goes through the OS layer, so it adds no record and uses up no fault; if
    // it fails, the interface counts as 0.
    if (os::getsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &interface, &size) != 0) interface = 0;
    allowed = test::GuardAllowsInterface(interface, "a multicast send");
  } else {
    allowed = test::GuardAllows6(target, "a send");
  }
  if (!allowed) errno = EPERM;
  return allowed;
}

}  // namespace

ssize_t sendto(Socket s, const void* data, std::size_t count, int flags, const sockaddr* to,
               socklen_t length) {
  auto call = Call("sendto", s);
  call.Length = length;
  if (to != nullptr && length >= sizeof(sockaddr_in6) && to->sa_family == AF_INET6) {
    std::memcpy(&call.Address6, to, sizeof(sockaddr_in6));
    const in6_addr target6 = call.Address6.sin6_addr;
    // A set fault wins over the guard: the call fails with the test's errno before the target is
    // looked at.
    if (Failing(std::move(call))) return -1;
    if (!Allowed6(s, target6)) return -1;
    return os::sendto(s, data, count, flags, to, length);
  }
  if (to != nullptr && length >= sizeof(sockaddr_in))
    std::memcpy(&call.Address, to, sizeof(sockaddr_in));
  const in_addr_t target = call.Address.sin_addr.s_addr;
  if (Failing(std::move(call))) return -1;
  // IN_MULTICAST expects host byte order, while the address is kept in network order.
  if (IN_MULTICAST(ntohl(target))) {
    in_addr_t interface = 0;
    {
      std::lock_guard lock(S().Lock);
      auto it = S().MulticastInterface.find(s);
      // A socket on which no multicast interface was set has no entry, and the guard is asked
      // about address 0.
      if (it != S().MulticastInterface.end()) interface = it->second;
    }
    if (Refused(interface, "a multicast send without a loopback interface")) return -1;
  } else if (Refused(target, "a send")) {
    return -1;
  }
  return os::sendto(s, data, count, flags, to, length);
}

ssize_t recvmsg(Socket s, msghdr* message, int flags) {
  if (Failing(Call("recvmsg", s))) return -1;
  return os::recvmsg(s, message, flags);
}

int poll(pollfd* fds, nfds_t count, int timeout) {
  // The call is recorded under the first descriptor; the others are not noted. With a count of 0,
  // fds is not read and -1 is recorded.
  if (Failing(Call("poll", count > 0 ? fds[0].fd : -1))) return -1;
  return os::poll(fds, count, timeout);
}

int epoll_create() {
  const int fd = Recorded(Call("epoll_create"), [] { return os::epoll_create(); });
  if (fd >= 0) {
    std::lock_guard lock(S().Lock);
    // Noted so that close can mark this descriptor as a wait set in its record, which tells it
    // apart from a socket's close.
    S().WaitSets.insert(fd);
  }
  return fd;
}

int epoll_ctl(int epoll, int operation, Socket s, epoll_event* event) {
  // Recorded under the socket being added or removed, not the epoll descriptor, so CallsOn(socket)
  // includes its registrations. The operation as option lets a fault pick, say, EPOLL_CTL_ADD
  // alone.
  auto call = Call("epoll_ctl", s);
  call.Option = operation;
  if (Failing(std::move(call))) return -1;
  return os::epoll_ctl(epoll, operation, s, event);
}

int epoll_wait(int epoll, epoll_event* events, int count, int timeout) {
  if (Failing(Call("epoll_wait", epoll))) return -1;
  return os::epoll_wait(epoll, events, count, timeout);
}

Socket duplicate(Socket s) {
  return Recorded(Call("duplicate", s), [&] { return os::duplicate(s); });
}

int close(Socket s) {
  auto call = Call("close", s);
  {
    std::lock_guard lock(S().Lock);
    // Forgotten before the real close: once that returns, another thread may be given the same
    // number, and its new entry would be erased.
    S().MulticastInterface.erase(s);
    if (S().WaitSets.erase(s) > 0) call.Text = "wait set";
  }
  if (Failing(std::move(call))) return -1;
  return os::close(s);
}

int shutdown(Socket s, int how) {
  auto call = Call("shutdown", s);
  call.Option = how;
  if (Failing(std::move(call))) return -1;
  return os::shutdown(s, how);
}

in_addr_t inet_addr(const char* text) {
  return os::inet_addr(text);
}
std::string inet_ntoa(in_addr address) {
  return os::inet_ntoa(address);
}

int uring_setup(unsigned entries, unsigned completions, io_uring* ring, unsigned flags) {
  return Recorded(Call("uring_setup"),
                  [&] { return os::uring_setup(entries, completions, ring, flags); });
}

int uring_register_buffers(io_uring* ring, void* entries, unsigned count, int group) {
  return Recorded(Call("uring_register_buffers"),
                  [&] { return os::uring_register_buffers(ring, entries, count, group); });
}

int uring_enable(io_uring* ring) {
  return Recorded(Call("uring_enable"), [&] { return os::uring_enable(ring); });
}

int uring_submit_and_wait(io_uring* ring, unsigned waitFor) {
  // Failing is used here, so a hook runs just before the thread may block waiting for completions.
  if (Failing(Call("uring_submit_and_wait"))) return -1;
  return os::uring_submit_and_wait(ring, waitFor);
}

unsigned uring_completions(io_uring* ring, io_uring_cqe** cqes, unsigned count) {
  RunHook("uring_completions");
  const unsigned n = os::uring_completions(ring, cqes, count);
  // A fault set for uring_completions fails receives that the kernel completed: each one taken
  // from the countdown is one datagram's completion, which then reads as a failed receive.
  std::size_t datagrams = 0;
#ifdef SKYLARK_HAVE_URING
  for (unsigned i = 0; i < n; ++i) {
    io_uring_cqe& c = *cqes[i];
    // Completions that carry no buffer, and those the kernel already failed, are passed on
    // unchanged and do not advance the countdown.
    if ((c.flags & IORING_CQE_F_BUFFER) == 0 || c.res < 0) continue;
    if (const int error = S().FaultFor("uring_completions")) {
      // io_uring reports an error as a negative errno in res. The flags are left alone, so the
      // completion still names its buffer.
      c.res = -error;
      continue;
    }
    ++datagrams;
  }
#endif
  // Its result is the number of datagram completions: fewer than datagrams when they came
  // coalesced.
  auto call = Call("uring_completions");
  // Of three completions, one a datagram, one turned into a failure and one without a buffer, the
  // caller gets 3 and the record says 1.
  call.Result = static_cast<long>(datagrams);
  std::lock_guard lock(S().Lock);
  // Pushed directly instead of through Enter, which would take another step from the countdown
  // that FaultFor has already advanced.
  S().Calls.push_back(std::move(call));
  return n;
}

int uring_cancel(io_uring* ring, int inFlight) {
  return Recorded(Call("uring_cancel"), [&] { return os::uring_cancel(ring, inFlight); });
}

void uring_exit(io_uring* ring) {
  // The result is ignored: this is for the record and the hook, and the ring is torn down even
  // when a fault is set.
  Failing(Call("uring_exit"));
  os::uring_exit(ring);
}

int recvmmsg(Socket s, mmsghdr* messages, unsigned int count, int flags) {
  // Run here because Recorded does not do it. It comes before the record, so a hook can, for
  // instance, send a datagram that this read then finds.
  RunHook("recvmmsg");
  // Its result is the number of messages read: fewer than datagrams when they came coalesced.
  return Recorded(Call("recvmmsg", s), [&] { return os::recvmmsg(s, messages, count, flags); });
}

// The segment size of a message (UDP_SEGMENT), 0 when it has none.
std::uint16_t SegmentOf(const msghdr& m) {
  if (m.msg_control == nullptr) return 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c))
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
      std::uint16_t size = 0;
      // Copied bytewise, because control data is not guaranteed to be aligned for direct access.
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size;
    }
  return 0;
}

// The datagrams that a message carries: its segments, or one.
std::size_t DatagramsOf(const msghdr& m) {
  const std::uint16_t segment = SegmentOf(m);
  std::size_t bytes = 0;
  for (std::size_t k = 0; k < m.msg_iovlen; ++k) bytes += m.msg_iov[k].iov_len;
  // Rounds up, since the last segment may be short: 3000 bytes at 1400 give (3000 + 1399) / 1400 =
  // 3 datagrams. An empty message still counts as one, and the test for segment 0 avoids a
  // division by zero.
  return segment != 0 && bytes > 0 ? (bytes + segment - 1) / segment : 1;
}

namespace {

// sendmmsg, and sendmsg as the same call with one message: recorded, refused or guarded alike.
int SendMessages(const char* name, Socket s, mmsghdr* messages, unsigned int count, int flags) {
  auto call = Call(name, s);
  // Length, Segmented and Datagrams describe the batch as the caller passed it, even when a
  // refusal below shortens what is sent. The address is that of the first message.
  call.Length = count;
  // IPv6 is tested first, because its longer address would also pass the IPv4 length check.
  if (count > 0 && messages[0].msg_hdr.msg_name != nullptr &&
      messages[0].msg_hdr.msg_namelen >= sizeof(sockaddr_in6) &&
      static_cast<const sockaddr*>(messages[0].msg_hdr.msg_name)->sa_family == AF_INET6)
    std::memcpy(&call.Address6, messages[0].msg_hdr.msg_name, sizeof(sockaddr_in6));
  else if (count > 0 && messages[0].msg_hdr.msg_name != nullptr &&
           messages[0].msg_hdr.msg_namelen >= sizeof(sockaddr_in))
    std::memcpy(&call.Address, messages[0].msg_hdr.msg_name, sizeof(sockaddr_in));
  for (unsigned int i = 0; i < count; ++i) {
    call.Segmented += SegmentOf(messages[i].msg_hdr) != 0;
    call.Datagrams += DatagramsOf(messages[i].msg_hdr);
  }
  std::optional<std::pair<int, std::size_t>> refused;
  std::optional<std::size_t> most;
  {
    std::lock_guard lock(S().Lock);
    // Copied out so that the loop below can call Enter, which takes the same non-recursive lock.
    refused = S().SegmentationRefused;
    most = S().MostSegments;
  }
  // As the kernel does: the messages before the first refused one go, and the call says how
  // many; when the first is refused, the call fails.
  for (unsigned int i = 0; (refused || most) && i < count; ++i) {
    const msghdr& m = messages[i].msg_hdr;
    const std::uint16_t segment = SegmentOf(m);
    if (segment == 0) continue;
    int error = 0;
    // The segment size is checked before the segment count, so a message that breaks both limits
    // gets the error given to RefuseSegmentation.
    if (refused && segment >= refused->second)
      error = refused->first;
    else if (most && DatagramsOf(m) > *most)
      error = EINVAL;
    if (error == 0) continue;
    if (i > 0) {
      // With five messages of which the third is refused, count becomes 2 and the call reports at
      // most 2 sent. A caller that resumes at the third then meets the failure with i at 0.
      count = i;
      break;
    }
    call.Result = -1;
    // Entered just to be recorded; the refusal's own error is the one returned. This path returns
    // before RunHook, so a waiting hook stays set for a later call.
    S().Enter(std::move(call));
    errno = error;
    return -1;
  }
  RunHook(call.Name);
  std::size_t index = 0;
  if (int error = S().Enter(std::move(call), &index)) {
    errno = error;
    return -1;
  }
  // The same guard as sendto, for every message's target.
  in_addr_t interface = 0;
  {
    std::lock_guard lock(S().Lock);
    auto it = S().MulticastInterface.find(s);
    if (it != S().MulticastInterface.end()) interface = it->second;
  }
  // Every message is checked before any is sent, so one refused target stops the whole batch. The
  // loop runs over the count as shortened above.
  for (unsigned int i = 0; i < count; ++i) {
    in_addr_t target = 0;
    const msghdr& m = messages[i].msg_hdr;
    if (m.msg_name != nullptr && m.msg_namelen >= sizeof(sockaddr_in6) &&
        static_cast<const sockaddr*>(m.msg_name)->sa_family == AF_INET6) {
      if (!Allowed6(s, static_cast<const sockaddr_in6*>(m.msg_name)->sin6_addr)) return -1;
      continue;
    }
    if (m.msg_name != nullptr && m.msg_namelen >= sizeof(sockaddr_in))
      target = static_cast<const sockaddr_in*>(m.msg_name)->sin_addr.s_addr;
    if (IN_MULTICAST(ntohl(target))) {
      if (Refused(interface, "a multicast send without a loopback interface")) return -1;
    } else if (Refused(target, "a send")) {
      return -1;
    }
  }
  if (count == 1 && std::string(name) == "sendmsg") {
    // Recorded as sendmmsg's is, with the messages sent; the caller gets the bytes.
    const ssize_t sent = os::sendmsg(s, &messages[0].msg_hdr, flags);
    // Converts bytes to messages: a sendmsg of 1200 bytes is recorded with Result 1, so both calls
    // can be read in the same unit.
    S().Leave(index, sent < 0 ? -1 : 1);
    return static_cast<int>(sent);
  }
  return S().Leave(index, os::sendmmsg(s, messages, count, flags));
}

}  // namespace

int sendmmsg(Socket s, mmsghdr* messages, unsigned int count, int flags) {
  return SendMessages("sendmmsg", s, messages, count, flags);
}

ssize_t sendmsg(Socket s, const msghdr* message, int flags) {
  // A shallow copy: the address, buffers and control data are still the caller's, and message must
  // not be null.
  mmsghdr one{*message, 0};
  return SendMessages("sendmsg", s, &one, 1, flags);
}

int AdapterEnum(std::vector<int>& numbers) {
  // Comes before the lock because it takes the same mutex itself. The lock is then held to the
  // end, since the faked list is read in place and not copied.
  if (Failing(Call("AdapterEnum"))) return -1;
  std::lock_guard lock(S().Lock);
  if (!S().Adapters) return os::AdapterEnum(numbers);
  numbers.clear();
  for (const auto& a : *S().Adapters) numbers.push_back(a.Number);
  return 0;
}

int AdapterReset(int number) {
  if (Failing(Call("AdapterReset", number))) return -1;
  std::lock_guard lock(S().Lock);
  if (!S().Adapters) return os::AdapterReset(number);
  // With faked adapters a reset succeeds for any number, listed or not.
  return 0;
}

int AdapterStatus(int number, std::uint8_t (&address)[6]) {
  if (Failing(Call("AdapterStatus", number))) return -1;
  std::lock_guard lock(S().Lock);
  if (!S().Adapters) return os::AdapterStatus(number, address);
  for (const auto& a : *S().Adapters)
    if (a.Number == number && a.Address) {
      std::memcpy(address, a.Address->data(), 6);
      return 0;
    }
  return -1;
}

int AdapterName(int number, std::string& name) {
  if (Failing(Call("AdapterName", number))) return -1;
  std::lock_guard lock(S().Lock);
  if (!S().Adapters) return os::AdapterName(number, name);
  for (const auto& a : *S().Adapters)
    if (a.Number == number && !a.Name.empty()) {
      name = a.Name;
      return 0;
    }
  return -1;
}

}  // namespace skylark::sys
