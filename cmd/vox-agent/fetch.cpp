#include "fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "agentclient/views.h"
#include "base/atomic_file.h"
#include "base/flags.h"
#include "base/format.h"
#include "chats.h"
#include "httpclient/httpclient.h"

namespace vox::agent {
namespace {

std::string statusLine(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {400, "Bad Request"},  {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},    {405, "Method Not Allowed"},    {410, "Gone"},
      {416, "Range Not Satisfiable"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"},  {503, "Service Unavailable"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return Sprintf("%d %s", status, reason);
  }
  return Sprintf("%d", status);
}

// Writes the bytes beside the final name and renames them into place only
// when their count is what the chat announced, so the final name never
// holds a half-written or wrong-sized file.
int saveBytes(const verbEnv& env, const std::string& out, const std::string& bytes, int64_t size) {
  const std::filesystem::path target(out);
  const std::filesystem::path tmp =
      target.parent_path() /
      ("." + target.filename().string() + ".vox-fetch-" + std::to_string(::getpid()));
  const std::string tmpPath = tmp.string();
  const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    env.say("[vox-agent] " + PathError("open", tmpPath, errno).text());
    return 1;
  }
  Error werr;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = PathError("write", tmpPath, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !werr) werr = PathError("close", tmpPath, errno);
  if (werr) {
    ::unlink(tmpPath.c_str());
    env.say("[vox-agent] " + werr.text());
    return 1;
  }
  if (static_cast<int64_t>(done) != size) {
    ::unlink(tmpPath.c_str());
    env.say(Sprintf("[vox-agent] got %d bytes, the chat announces %d: file removed",
                    static_cast<int64_t>(done), size));
    return 1;
  }
  if (::rename(tmpPath.c_str(), out.c_str()) != 0) {
    Error e = PathError("rename", out, errno);
    ::unlink(tmpPath.c_str());
    env.say("[vox-agent] " + e.text());
    return 1;
  }
  return 0;
}

}  // namespace

Result<std::string> httpBase(const std::string& facade) {
  auto u = httpclient::ParseURL(facade);
  if (!u.ok()) return Errorf("facade address %q: %w", facade, u.error());
  if (u->scheme == "ws") return "http://" + u->host;
  if (u->scheme == "wss") return "https://" + u->host;
  return Errorf("facade address %q: expected ws:// or wss://", facade);
}

std::string safeName(const std::string& name, const std::string& fileID) {
  std::string clean = std::filesystem::path("/" + name).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  const std::string last = std::filesystem::path(clean).filename().string();
  if (last.empty() || last == "/" || last == "." || last == "..") return fileID;
  return last;
}

Result<std::string> downloadBytes(const std::string& url, const std::string& token) {
  httpclient::Request req;
  req.url = url;
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  httpclient::Options o;
  o.timeout = std::chrono::minutes(10);
  auto resp = httpclient::Do(Context(), req, o);
  if (!resp.ok()) return Errorf("the node did not give the bytes: %w", resp.error());
  if (resp->status != 200) return Errorf("the node refused the bytes: %s", statusLine(resp->status));
  if (resp->bodyError) return Errorf("the node did not give the bytes: %w", resp->bodyError);
  return std::move(resp->body);
}

int runFetch(const fetchDeps& deps, const std::vector<std::string>& words) {
  const verbEnv& env = deps.env;
  size_t split = 0;
  while (split < words.size() && (words[split].empty() || words[split][0] != '-')) ++split;
  if (split != 2) {
    env.say("fetch: name the chat and the file id (watch prints it as id=…)");
    return 2;
  }
  const std::string chatWord = words[0], fileID = words[1];
  flags::FlagSet fs("fetch");
  std::string outFlag;
  std::chrono::nanoseconds wait{};
  fs.String("o", &outFlag, "", "where to write the file (default: its name in the current directory)");
  fs.Duration("wait", &wait, std::chrono::minutes(2), "how long to wait for the bytes to arrive");
  if (Error e = fs.Parse(std::vector<std::string>(words.begin() + 2, words.end()))) {
    env.say(e.text() + "\n" + fs.Usage());
    return 2;
  }
  auto base = httpBase(deps.facade);
  if (!base.ok()) {
    env.say("[vox-agent] " + base.error().text());
    return 2;
  }
  auto link = env.open();
  if (!link.ok()) {
    env.say("[vox-agent] " + link.error().text());
    return 1;
  }
  agentclient::client& c = **link;
  // The link is closed on every way out.
  struct closer {
    agentclient::client& c;
    ~closer() { c.Close(); }
  } closeOnExit{c};

  auto list = chatsOf(c);
  if (!list.ok()) {
    env.say("[vox-agent] " + list.error().text());
    return 1;
  }
  auto chat = chatFor("fetch", *list, chatWord);
  if (!chat.ok()) {
    env.say("[vox-agent] " + chat.error().text());
    return 2;
  }
  if (!chat->note.empty()) env.say("[vox-agent] " + chat->note);

  agentclient::viewRequest req;
  req.view = "files";
  req.params.emplace_back("chat", json::Value(chat->id));
  auto files = agentclient::Snapshot(c, req);
  if (!files.ok()) {
    env.say("[vox-agent] " + files.error().text());
    return 1;
  }
  std::string name;
  int64_t size = 0;
  bool found = false;
  if (const json::Value* state = files->Find("state"); state != nullptr && state->IsObject()) {
    if (const json::Value* list = state->Find("files"); list != nullptr && list->IsArray()) {
      for (const json::Value& f : list->array()) {
        if (!f.IsObject() || f.GetString("id") != fileID) continue;
        found = true;
        name = std::string(f.GetString("name"));
        if (const json::Value* s = f.Find("size"); s != nullptr && s->IsNumber()) {
          size = s->AsInt64().value_or(static_cast<int64_t>(s->AsDouble().value_or(0)));
        }
        break;
      }
    }
  }
  if (!found) {
    env.say(Sprintf("[vox-agent] no file %s in chat %s", fileID, chatWord));
    return 2;
  }

  const auto deadline = deps.now() + wait;
  for (;;) {
    json::Value f = json::Value::MakeObject();
    f.Set("do", "file.download");
    f.Set("chat", chat->id);
    f.Set("file", fileID);
    auto answer = c.Do(std::move(f));
    Error failed;
    if (!answer.ok()) {
      failed = answer.error();
    } else {
      const json::Value* result = answer->Find("result");
      const std::string_view stalled =
          result != nullptr && result->IsObject() ? result->GetString("stalled") : "";
      if (stalled.empty()) break;
      failed = Errorf("the download waits (%s) and resumes by itself", stalled);
    }
    if (deps.now() > deadline || wait.count() <= 0) {
      env.say(Sprintf("[vox-agent] the bytes did not arrive in %s: %s", FormatDuration(wait),
                      failed.text()));
      return 1;
    }
    env.say("[vox-agent] waiting for the bytes: " + failed.text());
    deps.sleep(std::chrono::seconds(3));
  }

  json::Value open = json::Value::MakeObject();
  open.Set("do", "file.open");
  open.Set("chat", chat->id);
  open.Set("file", fileID);
  auto ticket = c.Do(std::move(open));
  if (!ticket.ok()) {
    env.say("[vox-agent] " + ticket.error().text());
    return 1;
  }
  std::string url, token;
  if (const json::Value* r = ticket->Find("result"); r != nullptr && r->IsObject()) {
    url = std::string(r->GetString("url"));
    token = std::string(r->GetString("token"));
  }
  if (url.empty()) {
    env.say("[vox-agent] the node gave no ticket for the bytes");
    return 1;
  }
  const std::string out = outFlag.empty() ? safeName(name, fileID) : outFlag;
  auto bytes = deps.download(*base + url, token);
  if (!bytes.ok()) {
    env.say("[vox-agent] " + bytes.error().text());
    return 1;
  }
  if (int code = saveBytes(env, out, *bytes, size); code != 0) return code;
  json::Value done = json::Value::MakeObject();
  done.Set("fetched", out);
  done.Set("chat", chat->id);
  done.Set("file", fileID);
  done.Set("name", name);
  done.Set("size", size);
  agentclient::Emit(done);
  return 0;
}

}  // namespace vox::agent
