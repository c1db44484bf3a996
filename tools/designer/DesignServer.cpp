#include "tools/designer/DesignServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <skylark/core/Exception.h>
#include "tools/common/DatagramJson.h"
#include "tools/common/Json.h"
#include "tools/common/Times.h"
#include "tools/designer/ArrivalEvents.h"
#include "tools/designer/Text.h"
#include "tools/designer/WebPage.h"

namespace designer {
namespace {

using tools::JsonArray;
using tools::JsonObject;
using tools::JsonTextArray;

// Connections open at once: far more than the tabs of one user, and fewer than the process
// may open descriptors, so that a run's sockets and the form file still open.
constexpr unsigned kConnections = 1000;
constexpr unsigned kThreads = 4;

struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Param(const HttpRequest& req, const char* name) {
  const std::string* value = req.Param(name);
  if (value == nullptr) throw RequestError(std::string("The request lacks \"") + name + "\".");
  return *value;
}

std::string OptionalParam(const HttpRequest& req, const char* name) {
  const std::string* value = req.Param(name);
  return value ? *value : "";
}

HttpReply Json(std::string body) {
  return {200, "application/json", std::move(body), {}};
}

HttpReply Refuse(int status, const std::string& message) {
  return {
      status, "application/json", JsonObject().Flag("ok", false).Text("error", message).Done(), {}};
}

HttpDaemon::Limits ServerLimits() {
  rlimit files{};
  unsigned connections = kConnections;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    connections = static_cast<unsigned>(
        std::clamp<rlim_t>(files.rlim_cur > 128 ? files.rlim_cur - 128 : 16, 16, kConnections));
  // One client address may hold half of them, so that a program on one other loopback
  // address cannot take them all. The user's browser shares 127.0.0.1 with any program there:
  // what keeps it answered is that no connection holds a thread and idle ones are closed.
  return {DesignServer::MaxBody, DesignServer::IdleSeconds, connections,
          std::max(connections / 2, 1u), kThreads};
}

const std::vector<std::pair<std::string, std::string>>& ServerHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers{
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
  };
  return headers;
}

std::string ArrivalJson(const Arrival& a) {
  tools::Json j = tools::DatagramJson(
      {a.Time, a.FromIP, static_cast<std::uint16_t>(a.FromPort), a.Len, a.Bytes});
  j["component"] = a.Component;
  return tools::JsonText(j);
}

std::string PropertyJson(const PropertyView& p) {
  return JsonObject()
      .Text("name", p.Name)
      .Text("kind", p.Kind)
      .Text("value", p.Value)
      .Text("default", p.Default)
      .Text("rule", p.Rule)
      .Flag("isDefault", p.IsDefault)
      .Flag("stored", p.Stored)
      .Done();
}

// "object Main: TDataModule" -> {"Main", "TDataModule"}.
std::pair<std::string, std::string> RootOf(const std::string& formText) {
  std::istringstream in(formText);
  std::string word, name, cls;
  in >> word >> name;
  // "object TDataModule": a root without a name.
  if (name.empty() || name.back() != ':') return {"", name};
  in >> cls;
  name.pop_back();
  return {name, cls};
}

// The start of a file, at most what the page could send back as a form text.
std::string ReadSome(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(DesignServer::MaxBody, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

DesignServer::DesignServer(DesignSession& session, std::string formPath)
    : FSession(session),
      FFormPath(std::move(formPath)),
      FDaemon(ServerLimits(), ServerHeaders(),
              {[this](const HttpRequest& req) { return Admit(req); },
               [this](const HttpRequest& req) { return Answer(req); }, &Refuse}) {
  OpenFormFile();
  AddRoutes();
}

DesignServer::~DesignServer() {
  Stop();
  std::lock_guard lock(FSessionMutex);
  FSession.Stop();
}

void DesignServer::OpenFormFile() {
  std::error_code ec;
  // A new form is named as `designer new` names it; so is the empty form that stands in for
  // one that did not read.
  if (!std::filesystem::exists(FFormPath, ec)) {
    FSession.NewForm(RootNameFor(FFormPath));
    return;
  }
  try {
    FSession.LoadFormFile(FFormPath);
  } catch (const std::exception& e) {
    FLoadError = e.what();
    FFileText = ReadSome(FFormPath);
    FSession.NewForm(RootNameFor(FFormPath));
  }
}

int DesignServer::Bind(int port) {
  int bound;
  try {
    bound = FDaemon.Bind(port);
  } catch (const std::system_error& e) {
    throw DesignError("Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                      e.code().message() + ".");
  }
  FGuard.emplace(NewToken(), bound);
  return bound;
}

std::string DesignServer::Url() const {
  if (!FGuard) return "";
  return "http://127.0.0.1:" + std::to_string(FGuard->Port()) + "/?token=" + FGuard->Token();
}

void DesignServer::Start() {
  try {
    FDaemon.Start();
  } catch (const std::exception& e) {
    throw DesignError(e.what());
  }
}

void DesignServer::Stop() {
  FFeed.Close();
  FDaemon.Stop();
}

// Before any of the body is read: a request that is not this page's goes no further.
std::optional<HttpReply> DesignServer::Admit(const HttpRequest& req) const {
  auto refusal = FGuard ? FGuard->Refusal(req.Header("Host"), req.Header("Origin"),
                                          OptionalParam(req, "token"))
                        : std::optional<std::string>("The server is not bound.");
  if (!refusal) return std::nullopt;
  return Refuse(403, *refusal);
}

HttpReply DesignServer::Answer(const HttpRequest& req) {
  const std::string method = req.Method == "HEAD" ? "GET" : req.Method;
  auto route = FRoutes.find(method + " " + req.Path);
  if (route == FRoutes.end()) return Refuse(404, "Nothing here.");
  return route->second(req);
}

template <class Op>
HttpReply DesignServer::Locked(Op op) {
  try {
    std::lock_guard lock(FSessionMutex);
    return op();
  } catch (const RequestError& e) {
    return Refuse(400, e.what());
  } catch (const DesignError& e) {
    return Refuse(422, e.what());
  } catch (const skylark::Exception& e) {
    return Refuse(422, e.what());
  } catch (const std::exception& e) {
    return Refuse(500, e.what());
  }
}

std::string DesignServer::PropertiesJson(const std::string& component) const {
  std::vector<std::string> props;
  for (const PropertyView& p : FSession.Properties(component)) props.push_back(PropertyJson(p));
  return JsonArray(props);
}

std::string DesignServer::StateJson() const {
  std::vector<std::string> pages;
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  for (const PaletteEntry& e : FSession.Palette()) {
    auto it = std::find_if(grouped.begin(), grouped.end(),
                           [&](const auto& g) { return g.first == e.Page; });
    if (it == grouped.end()) it = grouped.insert(grouped.end(), {e.Page, {}});
    it->second.push_back(e.ClassName);
  }
  for (const auto& [page, classes] : grouped)
    pages.push_back(JsonObject().Text("page", page).Raw("classes", JsonTextArray(classes)).Done());

  std::vector<std::string> components;
  for (const std::string& name : FSession.ComponentNames())
    components.push_back(JsonObject()
                             .Text("name", name)
                             .Text("class", FSession.ClassOf(name))
                             .Raw("properties", PropertiesJson(name))
                             .Done());
  std::string text = FSession.FormText();
  auto [root, rootClass] = RootOf(text);
  JsonObject form;
  form.Text("path", FFormPath).Text("root", root).Text("rootClass", rootClass).Text("text", text);
  form.Raw("components", JsonArray(components));
  // The root is inspected as a component is: its Name and Tag.
  if (!root.empty()) form.Raw("rootProperties", PropertiesJson(root));

  JsonObject state;
  state.Raw("package", JsonObject()
                           .Text("description", FSession.Description())
                           .Text("version", FSession.Version())
                           .Done());
  state.Raw("palette", JsonArray(pages)).Raw("form", form.Done());
  state.Raw("methods", JsonTextArray(FSession.MethodNames()));
  state.Flag("running", FSession.Running());
  // What the last form read stored that did not restore here, as the command line warns.
  state.Raw("loadWarnings", JsonTextArray(FSession.LoadWarnings()));
  if (FLoadError.empty())
    state.Null("loadError");
  else
    state.Text("loadError", FLoadError).Text("fileText", FFileText);
  state.Text("saved", FLastSaved);
  return state.Done();
}

void DesignServer::AddRoutes() {
  auto& r = FRoutes;
  for (const WebFile& file : WebFiles()) {
    r[std::string("GET ") + file.Path] = [this, &file](const HttpRequest&) {
      std::string body(file.Body);
      // The page's own links carry the token, which only the served copy knows.
      for (std::size_t at; (at = body.find("__TOKEN__")) != std::string::npos;)
        body.replace(at, 9, FGuard->Token());
      return HttpReply{200, file.ContentType, std::move(body), {}};
    };
  }

  r["GET /api/glyph"] = [this](const HttpRequest& req) {
    return Locked([&] {
      const std::string cls = Param(req, "class");
      for (const PaletteEntry& e : FSession.Palette())
        if (e.ClassName == cls && !e.Glyph.empty()) return HttpReply{200, "image/bmp", e.Glyph, {}};
      return Refuse(404, "No glyph for class \"" + cls + "\".");
    });
  };

  // Every answer to an edit carries the state that it left.
  auto withState = [this](JsonObject o) {
    return Json(o.Flag("ok", true).Raw("state", StateJson()).Done());
  };
  r["GET /api/state"] = [this, withState](const HttpRequest&) {
    return Locked([&] { return withState(JsonObject()); });
  };
  r["POST /api/add"] = [this, withState](const HttpRequest& req) {
    return Locked([&] {
      const std::string cls = Param(req, "class"), given = OptionalParam(req, "name");
      std::string name = FSession.AddComponent(cls, given);
      return withState(JsonObject().Text("name", name));
    });
  };
  r["POST /api/rename"] = [this, withState](const HttpRequest& req) {
    return Locked([&] {
      const std::string from = Param(req, "from"), to = Param(req, "to");
      FSession.RenameComponent(from, to);
      return withState(JsonObject());
    });
  };
  r["POST /api/delete"] = [this, withState](const HttpRequest& req) {
    return Locked([&] {
      FSession.DeleteComponent(Param(req, "name"));
      return withState(JsonObject());
    });
  };
  r["POST /api/set"] = [this, withState](const HttpRequest& req) {
    return Locked([&] {
      const std::string component = Param(req, "component"), property = Param(req, "property"),
                        value = Param(req, "value");
      SetResult result = FSession.SetProperty(component, property, value);
      return withState(JsonObject().Raw("result", JsonObject()
                                                      .Flag("accepted", result.Accepted)
                                                      .Text("given", result.Given)
                                                      .Text("kept", result.Kept)
                                                      .Text("reason", result.Reason)
                                                      .Done()));
    });
  };
  // A form text from the page, or the file again; what does not read leaves the form as it was.
  auto replaceForm = [this, withState](auto load) {
    return Locked([&] {
      load();
      FLoadError.clear();
      FFileText.clear();
      return withState(JsonObject());
    });
  };
  r["POST /api/text"] = [this, replaceForm](const HttpRequest& req) {
    return replaceForm([&] { FSession.LoadFormText(req.Body); });
  };
  r["POST /api/reload"] = [this, replaceForm](const HttpRequest&) {
    return replaceForm([&] { FSession.LoadFormFile(FFormPath); });
  };
  r["POST /api/save"] = [this, withState](const HttpRequest&) {
    return Locked([&] {
      if (!FLoadError.empty())
        throw RequestError(FFormPath +
                           " did not read, so saving would replace it: correct and apply its "
                           "text, or reload it, first.");
      FSession.SaveFormFile(FFormPath);
      FLastSaved =
          "Saved " + FFormPath + " at " + tools::ClockTime(std::chrono::system_clock::now()) + ".";
      return withState(JsonObject());
    });
  };
  r["POST /api/run"] = [this, withState](const HttpRequest&) {
    return Locked([&] {
      if (!FSession.Running())
        FSession.Run([this](const Arrival& a) {
          FFeed.Push(ArrivalJson(a));
          FDaemon.Wake();
        });
      return withState(JsonObject());
    });
  };
  r["POST /api/stop"] = [this, withState](const HttpRequest&) {
    return Locked([&] {
      FSession.Stop();
      return withState(JsonObject());
    });
  };
  // Any number of streams: each waits in the server's event loop, not on a thread.
  r["GET /api/events"] = [this](const HttpRequest&) {
    auto events = std::make_shared<ArrivalEvents>(FFeed, Clock::now());
    return HttpReply{
        200, "text/event-stream", "",
        [events](std::string& out, Clock::time_point now) { return events->Step(out, now); }};
  };
}

}  // namespace designer
