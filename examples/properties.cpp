// Creates a component and prints its published properties and the host's addresses.
#include <cstdio>
#include <variant>

#include <skylark/MulticastSocket.h>

using namespace skylark;

static String Text(const TPropValue& v) {
  if (auto* i = std::get_if<std::int32_t>(&v)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (auto* s = std::get_if<String>(&v)) return "'" + *s + "'";
  return std::get<TMethod>(v) ? "(assigned)" : "(none)";
}

int main() {
  TMulticastSocket socket(nullptr);
  socket.SetName("Socket1");
  std::printf("object %s: %s\n", socket.Name().c_str(), socket.ClassType().ClassName.c_str());
  for (const TPropInfo* p : GetPropList(socket.ClassType()))
    std::printf("  %s = %s\n", p->Name.c_str(), Text(p->Get(socket)).c_str());

  // The addresses that LocalAddress may take, in LocalIPs's order, with where each was found.
  for (const auto& a : TMulticastSocket::HostAddresses())
    std::printf("IPv4 address: %s (%s%s)\n", a.Address.c_str(),
                a.Interface.empty() ? "on no interface" : a.Interface.c_str(),
                a.FromResolver ? ", from the resolver" : "");
  TStringList macs;
  TMulticastSocket::LocalMAC(macs);
  for (const String& mac : macs.Items()) std::printf("hardware address: %s\n", mac.c_str());
}
