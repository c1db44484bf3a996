#include "tools/designer/DesignServer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <skylark/core/Exception.h>
#include "tools/common/Json.h"
#include "tools/common/Times.h"
#include "tools/designer/ArrivalEvents.h"
#include "tools/designer/ArrivalJson.h"
#include "tools/designer/FormLock.h"
#include "tools/designer/Text.h"
#include "tools/designer/WebPage.h"

namespace designer {
namespace {

// Connections open at once, those cut and not yet closed among them: far more than the tabs of
// one user. Where the process may open fewer than 128 descriptors more, it counts that many
// fewer, so that a run's sockets and the form file still open.
constexpr unsigned kConnections = 4000;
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
  // The library's count also holds the connections that were cut and that it has not closed
  // yet: a crowd that opens again the moment it is cut keeps many such, and at its limit the
  // library refuses every new connection, the page's too. So it counts up to kConnections
  // where the descriptors allow.
  rlimit files{};
  unsigned connections = kConnections;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    connections = static_cast<unsigned>(
        std::clamp<rlim_t>(files.rlim_cur > 128 ? files.rlim_cur - 128 : 16, 16, kConnections));
  // Programs that do not know the token, from any address (the user's browser shares
  // 127.0.0.1 with every local program), hold a quarter of them at most, each for
  // TrustSeconds: the rest is the page's own. Each new one past the quarter closes the oldest
  // silent one, so a crowd that reopens at once must open that many connections between the
  // page's connect and its request to crowd the page's out: a tenth was few enough that a
  // client descheduled for some milliseconds lost its connection.
  return {.MaxBody = DesignServer::MaxBody,
          .IdleSeconds = DesignServer::IdleSeconds,
          .RequestSeconds = DesignServer::RequestSeconds,
          .TrustSeconds = DesignServer::TrustSeconds,
          .Connections = connections,
          .Untrusted = std::max(connections / 4, 2u),
          .Threads = kThreads};
}

const std::vector<std::pair<std::string, std::string>>& ServerHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers{
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; worker-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
       "form-action 'none'"},
  };
  return headers;
}

// The start of a file, at most what the page could send back as a form text; nothing of what
// is no regular file, which may never end or make the read wait.
std::string ReadSome(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(DesignServer::MaxBody);
    std::size_t done = 0;
    for (ssize_t n; done < text.size(); done += static_cast<std::size_t>(n)) {
      n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        n = 0;
      else if (n <= 0)
        break;
    }
    text.resize(done);
  }
  ::close(fd);
  return text;
}

// The form file's name without its folder, as the page names it.
std::string FileNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A refusal of one property's value that the page shows beside its field: the value could not
// be read as the property's kind, or the component or property is unknown.
struct FieldError : DesignError {
  FieldError(const std::string& sentence, std::string field)
      : DesignError(sentence), Field(std::move(field)) {}
  std::string Field;  // "Socket1.GroupPort"
};

// The names of a list field (one a line, as names hold no line end), or else the one name of
// `single`; none when the request gives neither, which the edit refuses (Named).
std::vector<std::string> Names(const HttpRequest& req, const char* list, const char* single) {
  std::vector<std::string> names;
  if (const std::string* text = req.Param(list)) {
    for (std::size_t start = 0; start <= text->size();) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      if (end > start) names.push_back(text->substr(start, end - start));
      start = end + 1;
    }
  } else if (const std::string* name = req.Param(single)) {
    names.push_back(*name);
  }
  return names;
}

const std::vector<std::string>& Named(const std::vector<std::string>& names, const char* list,
                                      const char* single) {
  if (names.empty())
    throw RequestError(std::string("The request lacks \"") + single + "\" or \"" + list + "\".");
  return names;
}

// How many steps an undo or redo takes: "count", 1 when not given.
int CountOf(const HttpRequest& req) {
  const std::string* text = req.Param("count");
  if (text == nullptr || text->empty()) return 1;
  int count = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), count);
  if (error != std::errc() || end != text->data() + text->size() || count < 1 ||
      count > static_cast<int>(EditHistory::MaxEdits))
    throw RequestError("The request's \"count\" is no number of steps from 1 to " +
                       std::to_string(EditHistory::MaxEdits) + ": " + *text + ".");
  return count;
}

// The version of the state that the page last showed; 0 when the request gives none.
std::uint64_t VersionOf(const HttpRequest& req) {
  const std::string* text = req.Param("version");
  if (text == nullptr || text->empty()) return 0;
  std::uint64_t version = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), version);
  if (error != std::errc() || end != text->data() + text->size())
    throw RequestError("The request's \"version\" is no version: " + *text + ".");
  return version;
}

// Writes `text` to a new file at `path` (never through one that is there) readable by its
// owner alone; the error number, or 0.
int WriteNewFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  errno = 0;
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) ::close(fd);
  const bool written = file != nullptr &&
                       std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
                       std::fflush(file) == 0 && ::fsync(fd) == 0;
  int error = written ? 0 : (errno != 0 ? errno : EIO);
  if (file != nullptr && std::fclose(file) != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(path.c_str());
  return error;
}

}  // namespace

DesignServer::DesignServer(DesignSession& session, std::string formPath)
    : FSession(session),
      FFormPath(std::move(formPath)),
      FHistory(session),
      FView(session, FFormPath),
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

void DesignServer::ReadFormFile() {
  const FormLock lock(FFormPath);
  // Another program that writes the file without its lock, between the state taken and the
  // read, has it read again: the state kept is that of the text read.
  for (int attempt = 1;; ++attempt) {
    const FormFileState before = FormFileState::Read(FFormPath);
    FSession.LoadFormFile(FFormPath);
    const FormFileState after = FormFileState::Read(FFormPath);
    if (after.SameText(before) || attempt == 3) {
      FKnown = after;
      break;
    }
  }
  FOnDisk.reset();
}

void DesignServer::OpenFormFile() {
  std::error_code ec;
  // A new form is named as `designer new` names it; so is the empty form that stands in for
  // one that did not read.
  if (!std::filesystem::exists(FFormPath, ec)) {
    FSession.NewForm(RootNameFor(FFormPath));
    FKnown = FormFileState::Read(FFormPath);
  } else {
    try {
      ReadFormFile();
    } catch (const std::exception& e) {
      FLoadError = e.what();
      FFileText = ReadSome(FFormPath);
      FSession.NewForm(RootNameFor(FFormPath));
      FKnown = FormFileState::Read(FFormPath);
    }
  }
  FView.MarkSaved();
}

bool DesignServer::NoteDisk(const FormFileState& now) {
  if (now.SameText(FKnown)) {
    FKnown = now;  // touched, or written again with the same bytes
    if (FOnDisk) {
      FOnDisk.reset();
      Publish({}, PageView::Run::Same);
    }
    return true;
  }
  if (FOnDisk && FOnDisk->SameText(now)) {
    FOnDisk = now;
    return false;
  }
  FOnDisk = now;
  ++FDiskChanges;
  Publish({}, PageView::Run::Same);
  return false;
}

void DesignServer::Watch() {
  std::unique_lock waiting(FWatchMutex);
  while (!FWatchWake.wait_for(waiting, WatchEvery, [&] { return !FWatching; })) {
    waiting.unlock();
    FormFileState known;
    std::optional<FormFileState> seen;
    {
      std::lock_guard lock(FSessionMutex);
      known = FKnown;
      seen = FOnDisk;
    }
    // The bytes are read only when stat tells of a change.
    const FormFileState now = FormFileState::Stat(FFormPath);
    if (!now.SameStat(known) && !(seen && now.SameStat(*seen))) {
      const FormFileState read = FormFileState::Read(FFormPath);
      std::lock_guard lock(FSessionMutex);
      NoteDisk(read);
    }
    waiting.lock();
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
  std::lock_guard lock(FWatchMutex);
  if (!FWatcher.joinable()) {
    FWatching = true;
    FWatcher = std::thread([this] { Watch(); });
  }
}

void DesignServer::Stop() {
  std::thread watcher;
  {
    std::lock_guard lock(FWatchMutex);
    FWatching = false;
    watcher = std::move(FWatcher);
  }
  FWatchWake.notify_all();
  if (watcher.joinable()) watcher.join();
  FFeed.Close();
  FDaemon.Stop();
}

std::string DesignServer::KeepUnsaved() {
  std::lock_guard lock(FSessionMutex);
  if (!FView.Dirty()) return "";
  const std::string lost = "Unsaved changes to " + FFormPath + " were discarded: ";
  std::string text;
  try {
    text = FSession.FormText();
  } catch (const std::exception& e) {
    return lost + e.what() + ".";
  }
  for (int n = 1; n <= 100; ++n) {
    const std::string path = FFormPath + ".unsaved" + (n > 1 ? "-" + std::to_string(n) : "");
    const int error = WriteNewFile(path, text);
    if (error == EEXIST) continue;
    if (error != 0) return lost + "cannot write " + path + ": " + std::strerror(error) + ".";
    return "Unsaved changes to " + FFormPath + " are kept in " + path +
           "; to use them, move it over " + FFormPath + ".";
  }
  return lost + FFormPath + ".unsaved and 99 more such files exist already.";
}

// Before any of the body is read: a request that is not this page's goes no further.
std::optional<HttpReply> DesignServer::Admit(const HttpRequest& req) const {
  if (!FGuard) return Refuse(403, "The server is not bound.");
  const std::string host = req.Header("Host"), origin = req.Header("Origin");
  const auto refusal = FGuard->Refusal(host, origin, OptionalParam(req, "token"));
  if (!refusal) return std::nullopt;
  // This server's own Host and Origin with another token: most likely a page of an earlier
  // run on the same port, which then tells its user that the server restarted.
  if (!FGuard->Refusal(host, origin, FGuard->Token()))
    return HttpReply{
        403,
        "application/json",
        JsonObject().Flag("ok", false).Text("error", *refusal).Flag("otherSession", true).Done(),
        {}};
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
  } catch (const FieldError& e) {
    return {422,
            "application/json",
            JsonObject().Flag("ok", false).Text("error", e.what()).Text("field", e.Field).Done(),
            {}};
  } catch (const DesignError& e) {
    return Refuse(422, e.what());
  } catch (const skylark::Exception& e) {
    return Refuse(422, e.what());
  } catch (const std::exception& e) {
    return Refuse(500, e.what());
  }
}

PageView::Notes DesignServer::Notes(std::vector<std::string> warnings) const {
  std::string disk;
  if (FOnDisk)
    disk = FileNameOf(FFormPath) + (FOnDisk->Exists ? " changed on disk" : " was removed on disk");
  return {FLoadError,          FFileText, FLastSaved,   FHistory.UndoLabel(), FHistory.RedoLabel(),
          std::move(warnings), disk,      FDiskChanges, FHistory.Serial()};
}

std::string DesignServer::AuthorOf(const HttpRequest& req) {
  constexpr std::size_t kMaxTabs = 10000;
  const std::string tab = OptionalParam(req, "tab").substr(0, 64);
  if (!tab.empty()) {
    auto it = FTabs.find(tab);
    if (it == FTabs.end() && FTabs.size() < kMaxTabs)
      it = FTabs.emplace(tab, FTabs.size() + 1).first;
    return it == FTabs.end() ? "a tab" : "tab " + std::to_string(it->second);
  }
  // "curl/7.88.1" of "curl/7.88.1 (x86_64)": what a program calls itself, in a few safe letters.
  std::string agent;
  for (char c : req.Header("User-Agent")) {
    if (c == ' ' || agent.size() == 40) break;
    if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._/-+", c) != nullptr)
      agent += c;
  }
  return agent.empty() ? "a program" : "a program (" + agent + ")";
}

void DesignServer::Publish(const EditEffect& effect, PageView::Run run) {
  FView.Record(effect, run, Notes(effect.Warnings));
  FDaemon.Wake();  // the streams tell every page of the new version
}

HttpReply DesignServer::Changes(const HttpRequest& req, JsonObject answer,
                                std::vector<std::string> warnings) {
  answer.Flag("ok", true);
  FView.AddSince(answer, VersionOf(req), Notes(std::move(warnings)));
  return Json(answer.Done());
}

template <class Op>
HttpReply DesignServer::Edit(const HttpRequest& req,
                             std::optional<std::vector<std::string>> touched, Op op) {
  return Locked([&] {
    const std::uint64_t base = VersionOf(req);
    if (auto why = base == 0 ? std::nullopt : FView.Stale(base, touched)) {
      JsonObject refusal;
      refusal.Flag("ok", false).Text("error", *why).Flag("stale", true);
      FView.AddSince(refusal, base, Notes());
      return HttpReply{409, "application/json", refusal.Done(), {}};
    }
    FHistory.Author(AuthorOf(req));
    EditEffect effect;
    JsonObject answer = op(effect);
    Publish(effect, PageView::Run::Same);
    return Changes(req, std::move(answer), effect.Warnings);
  });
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

  r["GET /api/state"] = [this](const HttpRequest&) {
    return Locked([&] {
      JsonObject o;
      o.Flag("ok", true).Number("version", static_cast<std::int64_t>(FView.Version()));
      return Json(o.Raw("state", FView.State(Notes())).Done());
    });
  };
  // What changed since the page's version: how a page that is behind catches up.
  r["GET /api/changes"] = [this](const HttpRequest& req) {
    return Locked([&] { return Changes(req, JsonObject()); });
  };
  r["GET /api/component"] = [this](const HttpRequest& req) {
    return Locked([&] {
      JsonObject o;
      o.Flag("ok", true).Number("version", static_cast<std::int64_t>(FView.Version()));
      return Json(o.Raw("component", FView.Component(Param(req, "name"))).Done());
    });
  };

  using Touched = std::optional<std::vector<std::string>>;
  const Touched nothing = std::vector<std::string>(), form = std::nullopt;
  r["POST /api/add"] = [this, nothing](const HttpRequest& req) {
    return Edit(req, nothing, [&](EditEffect& effect) {
      const std::string cls = Param(req, "class"), given = OptionalParam(req, "name");
      return std::move(JsonObject().Text("name", FHistory.Add(cls, given, effect)));
    });
  };
  r["POST /api/rename"] = [this](const HttpRequest& req) {
    return Edit(req, Touched{{OptionalParam(req, "from")}}, [&](EditEffect& effect) {
      FHistory.Rename(Param(req, "from"), Param(req, "to"), effect);
      return JsonObject();
    });
  };
  r["POST /api/delete"] = [this](const HttpRequest& req) {
    const std::vector<std::string> names = Names(req, "names", "name");
    return Edit(req, names, [&](EditEffect& effect) {
      FHistory.Delete(Named(names, "names", "name"), effect);
      return JsonObject();
    });
  };
  // One component's property, or the same property of several ("components", one a line) as
  // one edit: the result says whether every one took the value, and the first refusal.
  r["POST /api/set"] = [this](const HttpRequest& req) {
    const std::vector<std::string> components = Names(req, "components", "component");
    return Edit(req, components, [&](EditEffect& effect) {
      const std::string property = Param(req, "property"), value = Param(req, "value");
      std::vector<SetResult> results;
      try {
        results =
            FHistory.Set(Named(components, "components", "component"), property, value, effect);
      } catch (const DesignError& e) {
        throw FieldError(e.what(),
                         (components.size() == 1 ? components.front() : "*") + "." + property);
      }
      const SetResult* refused = nullptr;
      std::int64_t refusals = 0;
      bool sameKept = true;
      for (const SetResult& r : results) {
        if (!r.Accepted && refusals++ == 0) refused = &r;
        sameKept = sameKept && r.Kept == results.front().Kept;
      }
      std::string reason = refused ? refused->Reason : "";
      if (refusals > 1)
        reason += " (and on " + std::to_string(refusals - 1) + " more of " +
                  std::to_string(results.size()) + ")";
      JsonObject result;
      result.Flag("accepted", refused == nullptr)
          .Text("given", value)
          .Text("kept", sameKept ? (refused ? refused->Kept : results.front().Kept) : "")
          .Text("reason", reason);
      // Of several: on how many the writer refused the value.
      if (results.size() > 1) result.Number("refused", refusals);
      return std::move(JsonObject().Raw("result", result.Done()));
    });
  };
  // The objects of a form text in the body, after the form's components, their names made
  // free where taken: what the page's paste and duplicate send.
  r["POST /api/paste"] = [this, nothing](const HttpRequest& req) {
    return Edit(req, nothing, [&](EditEffect& effect) {
      const std::string verb = OptionalParam(req, "verb") == "duplicate" ? "duplicate" : "paste";
      return std::move(
          JsonObject().Raw("names", JsonTextArray(FHistory.Paste(verb, req.Body, effect))));
    });
  };
  // What the inspector shows of several components ("names", one a line): the properties
  // that all of them have, each with whether they all hold the same value.
  r["POST /api/selection"] = [this](const HttpRequest& req) {
    return Locked([&] {
      const std::vector<std::string> names = Names(req, "names", "name");
      JsonObject o;
      o.Flag("ok", true).Number("version", static_cast<std::int64_t>(FView.Version()));
      return Json(o.Raw("selection", FView.Selection(Named(names, "names", "name"))).Done());
    });
  };
  // Every edit kept, the oldest first, each with who made it; "you" names the asking tab.
  r["GET /api/history"] = [this](const HttpRequest& req) {
    return Locked([&] {
      std::vector<std::string> entries;
      for (const EditHistory::Entry& e : FHistory.Entries())
        entries.push_back(JsonObject()
                              .Number("id", static_cast<std::int64_t>(e.Id))
                              .Text("label", e.Label)
                              .Text("by", e.By)
                              .Flag("done", e.Done)
                              .Done());
      JsonObject o;
      o.Flag("ok", true).Number("version", static_cast<std::int64_t>(FView.Version()));
      o.Number("serial", static_cast<std::int64_t>(FHistory.Serial()));
      o.Text("you", AuthorOf(req)).Raw("entries", JsonArray(entries));
      return Json(o.Done());
    });
  };
  // A form text from the page, or the file again; what does not read leaves the form as it was.
  r["POST /api/text"] = [this, form](const HttpRequest& req) {
    return Edit(req, form, [&](EditEffect& effect) {
      const bool standIn = !FLoadError.empty();
      FHistory.Replace(
          "Apply text", [&] { FSession.LoadFormText(req.Body); }, effect);
      FLoadError.clear();
      FFileText.clear();
      // Undo must never bring back the empty form that stood in for a file that did not read:
      // a save would then replace the file with it.
      if (standIn) FHistory.Forget();
      return JsonObject();
    });
  };
  r["POST /api/reload"] = [this, form](const HttpRequest& req) {
    return Edit(req, form, [&](EditEffect& effect) {
      FHistory.Replace(
          "Reload", [&] { ReadFormFile(); }, effect);
      FLoadError.clear();
      FFileText.clear();
      FView.MarkSaved();
      return JsonObject();
    });
  };
  // "count" steps at once, 1 when not given: how the page steps back through the history.
  r["POST /api/undo"] = [this, form](const HttpRequest& req) {
    return Edit(req, form, [&](EditEffect& effect) {
      const int count = CountOf(req);
      for (int i = 0; i < count; ++i)
        if (!FHistory.Undo(effect)) {
          if (i == 0) throw DesignError("There is nothing to undo.");
          break;
        }
      return JsonObject();
    });
  };
  r["POST /api/redo"] = [this, form](const HttpRequest& req) {
    return Edit(req, form, [&](EditEffect& effect) {
      const int count = CountOf(req);
      for (int i = 0; i < count; ++i)
        if (!FHistory.Redo(effect)) {
          if (i == 0) throw DesignError("There is nothing to redo.");
          break;
        }
      return JsonObject();
    });
  };
  r["POST /api/save"] = [this](const HttpRequest& req) {
    return Locked([&] {
      if (!FLoadError.empty())
        throw RequestError(FFormPath +
                           " did not read, so saving would replace it: correct and apply its "
                           "text, or reload it, first.");
      const FormLock lock(FFormPath);
      // A change of another program's is written over only on purpose, once the page has
      // shown it: Keep mine names the change that it showed.
      const std::uint64_t shown = FDiskChanges;
      if (!NoteDisk(FormFileState::Read(FFormPath)) &&
          (FDiskChanges != shown || OptionalParam(req, "keep") != std::to_string(shown))) {
        JsonObject refusal;
        refusal.Flag("ok", false)
            .Text("error", "Not saved: " + Notes().Disk +
                               " since this form was read or saved. Reload reads it again; Keep "
                               "mine writes this form over it.");
        FView.AddSince(refusal, VersionOf(req), Notes());
        return HttpReply{409, "application/json", refusal.Done(), {}};
      }
      FSession.SaveFormFile(FFormPath);
      FKnown = FormFileState::Read(FFormPath);
      FOnDisk.reset();
      FLastSaved =
          "Saved " + FFormPath + " at " + tools::ClockTime(std::chrono::system_clock::now()) + ".";
      FView.MarkSaved();
      Publish({}, PageView::Run::Same);
      return Changes(req, JsonObject());
    });
  };
  r["POST /api/run"] = [this](const HttpRequest& req) {
    return Locked([&] {
      if (!FSession.Running()) {
        FSession.Run([this](const Arrival& a) {
          FFeed.Push(ArrivalJson(a));
          FDaemon.Wake();
        });
        Publish({}, PageView::Run::Started);
      }
      return Changes(req, JsonObject());
    });
  };
  r["POST /api/stop"] = [this](const HttpRequest& req) {
    return Locked([&] {
      if (FSession.Running()) {
        FSession.Stop();
        Publish({}, PageView::Run::Stopped);
      }
      return Changes(req, JsonObject());
    });
  };
  // One datagram through a component of the run: to its group, for a component that sends.
  r["POST /api/send"] = [this](const HttpRequest& req) {
    return Locked([&] {
      const std::string reason = FSession.SendFromRun(Param(req, "component"), Param(req, "data"));
      return Json(
          JsonObject().Flag("ok", true).Flag("sent", reason.empty()).Text("reason", reason).Done());
    });
  };
  // Any number of streams: each waits in the server's event loop, not on a thread. Besides the
  // run's arrivals each tells the state's version when it changes, so that every page learns
  // of every edit.
  r["GET /api/events"] = [this](const HttpRequest&) {
    auto events =
        std::make_shared<ArrivalEvents>(FFeed, Clock::now(), [this] { return FView.Version(); });
    return HttpReply{
        200, "text/event-stream", "",
        [events](std::string& out, Clock::time_point now) { return events->Step(out, now); }};
  };
}

}  // namespace designer
