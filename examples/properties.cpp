// Creates a component and prints its published properties as they describe themselves, tries
// a value that a writer refuses, and prints the host's addresses.
#include <cstdio>

#include <skylark/MulticastSocket.h>

using namespace skylark;

int main() {
  TMulticastSocket socket(nullptr);
  socket.SetName("Socket1");
  std::printf("object %s: %s\n", socket.Name().c_str(), socket.ClassType().ClassName.c_str());
  // Each value in form notation, as a form stores it, with what its writer takes.
  for (const TPropInfo* p : GetPropList(socket.ClassType()))
    std::printf("  %s = %s  (%s)\n", p->Name.c_str(), p->Text(p->Get(socket)).c_str(),
                p->Rule(socket).c_str());

  // A writer keeps its old value when it refuses one, and says why.
  const TPropInfo* size = GetPropInfo(socket.ClassType(), "SendBufSize");
  TSetResult r = size->Set(socket, size->Parse("100"));
  std::printf("%s: %s, kept %s\n", r.Taken ? "taken" : "refused", r.Reason.c_str(),
              size->Text(r.Kept).c_str());
  socket.SetGroupAddress("239.1.2.300");
  std::printf("LastError: %s\n", socket.LastError().c_str());

  // The addresses that LocalAddress may take, in LocalIPs's order, with where each was found.
  for (const auto& a : TMulticastSocket::HostAddresses())
    std::printf("IPv4 address: %s (%s%s)\n", a.Address.c_str(),
                a.Interface.empty() ? "on no interface" : a.Interface.c_str(),
                a.FromResolver ? ", from the resolver" : "");
  TStringList macs;
  TMulticastSocket::LocalMAC(macs);
  for (const String& mac : macs.Items()) std::printf("hardware address: %s\n", mac.c_str());
}
