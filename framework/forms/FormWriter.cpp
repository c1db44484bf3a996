// WriteForm and SaveFormFile: a component tree as form text.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <skylark/core/Exception.h>
#include <skylark/forms/FormFile.h>

namespace skylark {
namespace {

String Label(const TComponent& c) {
  return c.Name().empty() ? "a " + c.ClassType().ClassName : c.Name();
}

String FormClassOf(const TComponent& c) {
  if (const auto* module = dynamic_cast<const TDataModule*>(&c)) return module->FormClassName();
  return c.ClassType().ClassName;
}

class TFormWriter {
 public:
  explicit TFormWriter(const TComponent& root)
      : FRoot(root), FModule(dynamic_cast<const TDataModule*>(&root)) {}

  String Write() {
    WriteObject(FRoot, 0);
    return FOut;
  }

  String WriteOne(const TComponent& c) {
    int depth = 0;
    for (const TComponent* o = &c; o != &FRoot; o = o->Owner()) {
      if (o == nullptr) throw Exception(Label(c) + " is no component of " + Label(FRoot));
      ++depth;
    }
    WriteObject(c, depth);
    return FOut;
  }

 private:
  void WriteObject(const TComponent& c, int depth) {
    if (depth >= kMaxFormDepth)
      throw Exception("Cannot write the form of " + Label(FRoot) + ": " + Label(c) +
                      " is nested deeper than " + std::to_string(kMaxFormDepth) + " levels");
    const String cls = FormClassOf(c);
    // Names are identifiers already (SetName); class and property names come from code.
    if (!IsValidIdent(cls) || IsFormKeyword(cls))
      throw Exception("Cannot write " + Label(c) + ": its class name " + FormQuoteShort(cls) +
                      " is not an identifier that forms can hold");
    String indent(static_cast<std::size_t>(depth) * 2, ' ');
    FOut += indent + "object ";
    if (!c.Name().empty()) FOut += c.Name() + ": ";
    FOut += cls + "\n";
    for (const TPropInfo* prop : GetPropList(c.ClassType())) {
      if (prop->Name == "Name") continue;  // in the object's header
      const TPropValue value = prop->Get(c);
      if (!prop->IsStoredValue(value)) continue;
      if (!IsValidIdent(prop->Name) || IsFormKeyword(prop->Name))
        throw Exception("Cannot write " + Label(c) + ": its property " +
                        FormQuoteShort(prop->Name) + " has no name that forms can hold");
      try {
        FOut += indent + "  " + prop->Name + " = " + prop->Text(value, FModule) + "\n";
      } catch (const std::exception& e) {
        throw Exception("Cannot write " + Label(c) + "." + prop->Name + ": " + e.what());
      }
    }
    for (int i = 0; i < c.ComponentCount(); ++i) WriteObject(*c.Components(i), depth + 1);
    FOut += indent + "end\n";
  }

  const TComponent& FRoot;
  const TDataModule* FModule;
  String FOut;
};

[[noreturn]] void FailFile(const char* what, const std::string& path, int error) {
  throw Exception(String("Cannot ") + what + " form file " + FormQuoteShort(path, 200) + ": " +
                  std::strerror(error));
}

}  // namespace

String WriteForm(const TComponent& root) {
  return TFormWriter(root).Write();
}

String WriteFormObject(const TComponent& component, const TComponent& root) {
  return TFormWriter(root).WriteOne(component);
}

void SaveFormFile(const TComponent& root, const std::string& path) {
  String text = WriteForm(root);
  // Into a new file beside the old one, renamed over it once complete: a failed save never
  // leaves a cut form where a whole one was. O_EXCL: never through a file already there.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = path + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) FailFile("write", path, errno);
  int error = 0;
  for (std::size_t done = 0; done < text.size() && error == 0;) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n >= 0)
      done += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      error = errno;
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    FailFile("write", path, error);
  }
}

}  // namespace skylark
