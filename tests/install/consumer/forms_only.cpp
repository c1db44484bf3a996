// A program that only reads forms: it names no symbol of the component's library, only the
// framework's, and still finds TMulticastSocket, because linking the component registers it.
//   forms_only PORT
#include <skylark/core/TComponent.h>
#include <skylark/core/TypeInfo.h>
#include <skylark/forms/FormFile.h>

#include <cstdio>
#include <exception>
#include <variant>

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: forms_only PORT\n"), 2;
  const skylark::String form = skylark::String("object Main: TDataModule\n") +
                               "  object Socket1: TMulticastSocket\n"
                               "    LocalAddress = '127.0.0.1'\n"
                               "    GroupPort = " +
                               argv[1] +
                               "\n"
                               "    Actived = True\n"
                               "  end\n"
                               "end\n";
  try {
    auto root = skylark::LoadForm(form);
    skylark::TComponent* socket = root->FindComponent("Socket1");
    const skylark::TPropInfo* actived = skylark::GetPropInfo(socket->ClassType(), "Actived");
    const bool open = actived && std::get<bool>(actived->Get(*socket));
    std::printf("Socket1: %s, %s\n", socket->ClassType().ClassName.c_str(),
                open ? "open" : "closed");
    return open ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
