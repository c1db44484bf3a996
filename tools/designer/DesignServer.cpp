#include "tools/designer/DesignServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <skylark/core/Exception.h>
#include "tools/common/DatagramJson.h"
#include "tools/common/Json.h"
#include "tools/common/Times.h"
#include "tools/designer/Text.h"
#include "tools/designer/WebPage.h"

namespace designer {
namespace {

using tools::JsonArray;
using tools::JsonObject;
using tools::JsonTextArray;

using httplib::Request;
using httplib::Response;

// At most this many datagrams per burst of events, and a pause between bursts, so that a
// flood on the group cannot flood the page; the rest are counted as missed.
constexpr std::size_t kBurst = 64;
constexpr auto kBurstPause = std::chrono::milliseconds(50);
constexpr auto kTick = std::chrono::milliseconds(1000);

struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Param(const Request& req, const char* name) {
  if (!req.has_param(name)) throw RequestError(std::string("The request lacks \"") + name + "\".");
  return req.get_param_value(name);
}

std::string ErrorJson(const std::string& message) {
  return JsonObject().Flag("ok", false).Text("error", message).Done();
}

void Refuse(Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(ErrorJson(message), "application/json");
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
  in >> word >> name >> cls;
  if (!name.empty() && name.back() == ':') name.pop_back();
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
    : FSession(session), FFormPath(std::move(formPath)), FServer(new httplib::Server) {
  OpenFormFile();
  Route();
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
  // Without SO_REUSEPORT (the library's default): a second server on the same port must fail
  // rather than share the connections.
  FServer->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int bound = port == 0 ? FServer->bind_to_any_port("127.0.0.1")
                        : (FServer->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0)
    throw DesignError("Cannot listen on 127.0.0.1:" + std::to_string(port) +
                      " (is the port in use?).");
  FGuard.emplace(NewToken(), bound);
  return bound;
}

std::string DesignServer::Url() const {
  if (!FGuard) return "";
  return "http://127.0.0.1:" + std::to_string(FGuard->Port()) + "/?token=" + FGuard->Token();
}

bool DesignServer::Listen() {
  if (!FGuard) return false;
  return FServer->listen_after_bind();
}

void DesignServer::Stop() {
  FFeed.Close();
  FServer->stop();
}

bool DesignServer::Guard(const Request& req, Response& res) const {
  auto refusal = FGuard
                     ? FGuard->Refusal(req.get_header_value("Host"), req.get_header_value("Origin"),
                                       req.get_param_value("token"))
                     : std::optional<std::string>("The server is not bound.");
  if (!refusal) return true;
  Refuse(res, 403, *refusal);
  return false;
}

template <class Op>
void DesignServer::Locked(Response& res, Op op) {
  try {
    std::string body;
    {
      std::lock_guard lock(FSessionMutex);
      body = op();
    }
    res.set_content(body, "application/json");
  } catch (const RequestError& e) {
    Refuse(res, 400, e.what());
  } catch (const DesignError& e) {
    Refuse(res, 422, e.what());
  } catch (const skylark::Exception& e) {
    Refuse(res, 422, e.what());
  } catch (const std::exception& e) {
    Refuse(res, 500, e.what());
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

  JsonObject state;
  state.Raw("package", JsonObject()
                           .Text("description", FSession.Description())
                           .Text("version", FSession.Version())
                           .Done());
  state.Raw("palette", JsonArray(pages)).Raw("form", form.Done());
  state.Raw("methods", JsonTextArray(FSession.MethodNames()));
  state.Flag("running", FSession.Running());
  if (FLoadError.empty())
    state.Null("loadError");
  else
    state.Text("loadError", FLoadError).Text("fileText", FFileText);
  state.Text("saved", FLastSaved);
  return state.Done();
}

void DesignServer::Route() {
  httplib::Server& s = *FServer;
  s.set_payload_max_length(MaxBody);
  s.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
  });
  s.set_pre_routing_handler([this](const Request& req, Response& res) {
    return Guard(req, res) ? httplib::Server::HandlerResponse::Unhandled
                           : httplib::Server::HandlerResponse::Handled;
  });
  s.set_error_handler([](const Request&, Response& res) {
    if (!res.body.empty()) return;
    std::string message =
        res.status == 413
            ? "The request body is larger than " + std::to_string(MaxBody / 1024) + " KiB."
        : res.status == 404
            ? std::string("Nothing here.")
            : "The server cannot answer this request (status " + std::to_string(res.status) + ").";
    res.set_content(ErrorJson(message), "application/json");
  });
  s.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
    std::string message = "The server failed.";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    Refuse(res, 500, message);
  });

  for (const WebFile& file : WebFiles()) {
    s.Get(file.Path, [this, &file](const Request&, Response& res) {
      std::string body(file.Body);
      // The page's own links carry the token, which only the served copy knows.
      for (std::size_t at; (at = body.find("__TOKEN__")) != std::string::npos;)
        body.replace(at, 9, FGuard->Token());
      res.set_content(body, file.ContentType);
    });
  }

  s.Get("/api/glyph", [this](const Request& req, Response& res) {
    std::string cls;
    std::string glyph;
    Locked(res, [&] {
      cls = Param(req, "class");
      for (const PaletteEntry& e : FSession.Palette())
        if (e.ClassName == cls) glyph = e.Glyph;
      return std::string();
    });
    if (res.status >= 400) return;
    if (glyph.empty()) return Refuse(res, 404, "No glyph for class \"" + cls + "\".");
    res.set_content(glyph, "image/bmp");
  });

  auto withState = [this](JsonObject o) {
    return o.Flag("ok", true).Raw("state", StateJson()).Done();
  };
  s.Get("/api/state", [this, withState](const Request&, Response& res) {
    Locked(res, [&] { return withState(JsonObject()); });
  });
  s.Post("/api/add", [this, withState](const Request& req, Response& res) {
    Locked(res, [&] {
      const std::string cls = Param(req, "class"), given = req.get_param_value("name");
      std::string name = FSession.AddComponent(cls, given);
      return withState(JsonObject().Text("name", name));
    });
  });
  s.Post("/api/rename", [this, withState](const Request& req, Response& res) {
    Locked(res, [&] {
      const std::string from = Param(req, "from"), to = Param(req, "to");
      FSession.RenameComponent(from, to);
      return withState(JsonObject());
    });
  });
  s.Post("/api/delete", [this, withState](const Request& req, Response& res) {
    Locked(res, [&] {
      FSession.DeleteComponent(Param(req, "name"));
      return withState(JsonObject());
    });
  });
  s.Post("/api/set", [this, withState](const Request& req, Response& res) {
    Locked(res, [&] {
      const std::string component = Param(req, "component"), property = Param(req, "property"),
                        value = Param(req, "value");
      SetResult r = FSession.SetProperty(component, property, value);
      return withState(JsonObject().Raw("result", JsonObject()
                                                      .Flag("accepted", r.Accepted)
                                                      .Text("given", r.Given)
                                                      .Text("kept", r.Kept)
                                                      .Text("reason", r.Reason)
                                                      .Done()));
    });
  });
  // A form text from the page, or the file again; what does not read leaves the form as it was.
  auto replaceForm = [this, withState](Response& res, auto load) {
    Locked(res, [&] {
      load();
      FLoadError.clear();
      FFileText.clear();
      return withState(JsonObject());
    });
  };
  s.Post("/api/text", [this, replaceForm](const Request& req, Response& res) {
    replaceForm(res, [&] { FSession.LoadFormText(req.body); });
  });
  s.Post("/api/reload", [this, replaceForm](const Request&, Response& res) {
    replaceForm(res, [&] { FSession.LoadFormFile(FFormPath); });
  });
  s.Post("/api/save", [this, withState](const Request&, Response& res) {
    Locked(res, [&] {
      if (!FLoadError.empty())
        throw RequestError(FFormPath +
                           " did not read, so saving would replace it: correct and apply its "
                           "text, or reload it, first.");
      FSession.SaveFormFile(FFormPath);
      FLastSaved =
          "Saved " + FFormPath + " at " + tools::ClockTime(std::chrono::system_clock::now()) + ".";
      return withState(JsonObject());
    });
  });
  s.Post("/api/run", [this, withState](const Request&, Response& res) {
    Locked(res, [&] {
      if (!FSession.Running())
        FSession.Run([this](const Arrival& a) { FFeed.Push(ArrivalJson(a)); });
      return withState(JsonObject());
    });
  });
  s.Post("/api/stop", [this, withState](const Request&, Response& res) {
    Locked(res, [&] {
      FSession.Stop();
      return withState(JsonObject());
    });
  });
  s.Get("/api/events", [this](const Request& req, Response& res) { Events(req, res); });
}

void DesignServer::Events(const Request&, Response& res) {
  struct Cursor {
    std::uint64_t Seen;
    std::chrono::steady_clock::time_point NextTick;
    bool Greeted = false;
  };
  auto cursor = std::make_shared<Cursor>(Cursor{FFeed.Latest(), std::chrono::steady_clock::now()});
  res.set_chunked_content_provider(
      "text/event-stream", [this, cursor](std::size_t, httplib::DataSink& sink) {
        std::string out;
        if (!cursor->Greeted) {
          out += "retry: 2000\n\n";
          cursor->Greeted = true;
        }
        auto now = std::chrono::steady_clock::now();
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(cursor->NextTick - now, std::chrono::steady_clock::duration::zero()));
        ArrivalFeed::Batch batch = FFeed.Next(cursor->Seen, wait);
        if (batch.Closed) {
          sink.done();
          return true;
        }
        std::size_t skip = batch.Items.size() > kBurst ? batch.Items.size() - kBurst : 0;
        std::uint64_t missed = batch.Missed + skip;
        for (std::size_t i = skip; i < batch.Items.size(); ++i)
          out += "event: arrival\ndata: " + batch.Items[i].Json + "\n\n";
        if (missed) out += "event: missed\ndata: {\"count\":" + std::to_string(missed) + "}\n\n";
        cursor->Seen = std::max(cursor->Seen, batch.Total);
        now = std::chrono::steady_clock::now();
        if (now >= cursor->NextTick) {
          out += "event: tick\ndata: {\"total\":" + std::to_string(batch.Total) + "}\n\n";
          cursor->NextTick = now + kTick;
        }
        if (!out.empty() && !sink.write(out.data(), out.size())) return false;
        if (!batch.Items.empty()) std::this_thread::sleep_for(kBurstPause);
        return true;
      });
}

}  // namespace designer
