/*
 * Words the reason for a refused property value from the property's name, the component's class
 * and whether the component is open. PropertyRule tests its cases in order and the first match
 * wins, ending in a general clause. Only the LocalAddress case calls into the package, to list the
 * addresses.
 */
#include "tools/designer/PropertyRules.h"

#include <variant>

#include <skylark/core/TStringList.h>
#include <skylark/packages/Packages.h>

namespace designer {
namespace {

using skylark::TComponent;
using skylark::TPropInfo;

bool IsOpen(const TComponent& component) {
  const TPropInfo* actived = skylark::GetPropInfo(component.ClassType(), "Actived");
  // A class without a Boolean Actived counts as closed. The kind is tested first because std::get
  // throws when the variant holds another type.
  if (actived == nullptr || actived->Kind != skylark::TTypeKind::Boolean) return false;
  return std::get<bool>(actived->Get(component));
}

// The host's addresses as the package's component sees them: its own LocalIPs, which the
// package exports under its qualified name like every routine of its unit.
std::string HostAddresses(skylark::HINSTANCE package) {
  using LocalIPs = void (*)(skylark::TStringList&);
  // The lookup uses the mangled name, so a changed name or parameter list ends in null here. The
  // cast checks nothing: LocalIPs must match the exported signature.
  auto localIPs = reinterpret_cast<LocalIPs>(skylark::GetPackageProcAddress(
      package, "_ZN7skylark16TMulticastSocket8LocalIPsERNS_11TStringListE"));
  if (localIPs == nullptr) return "";
  skylark::TStringList list;
  localIPs(list);
  std::string text;
  for (const std::string& a : list.Items()) text += (text.empty() ? "" : ", ") + a;
  // "none" means the routine ran and listed nothing, while an empty result means it was not found.
  return text.empty() ? "none" : text;
}

}  // namespace

std::string PropertyRule(skylark::HINSTANCE package, const TComponent& component,
                         const TPropInfo& prop) {
  const std::string& name = prop.Name;
  // This comes before the open test, whose advice to set Actived to False would not explain a
  // refused Actived.
  if (name == "Actived")
    return "the open failed (LocalAddress:GroupPort could not be bound or the group not joined)";
  if (IsOpen(component))
    return name == "OnDataArrive" ? "a handler cannot change while the component is open with one"
                                  : "the component is open: set Actived to False first";
  if (component.ClassType().ClassName == "TMulticastSocket") {
    if (name == "LocalAddress") {
      std::string addresses = HostAddresses(package);
      return addresses.empty() ? "it takes one of the host's addresses"
                               : "it takes one of the host's addresses: " + addresses;
    }
    if (name == "SendBufSize" || name == "RecvBufSize") return "it takes 2048 to 63488";
    if (name == "GroupAddress")
      return "it takes a multicast group from 224.0.1.0 to 239.255.255.255";
  }
  return "the component's writer refused it";
}

}  // namespace designer
