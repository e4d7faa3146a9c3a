#include "watch.h"

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <set>

#include "agentclient/messages.h"
#include "agentclient/views.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/utf8.h"
#include "chats.h"
#include "json_text.h"
#include "readqueue.h"
#include "termclient/names.h"
#include "termclient/wrap.h"

namespace vox::agent {
namespace {

using agentclient::Emit;

std::string authorField(const json::Value& row, std::string_view key) {
  const json::Value* a = row.Find("author");
  return a != nullptr ? textOf(a->Find(key)) : std::string();
}

std::string whoOf(const json::Value& row) {
  std::string name = authorField(row, "name");
  if (!name.empty()) return name;
  const std::string id = authorField(row, "id");
  if (id.size() > 8) return id.substr(id.size() - 8);
  return "?";
}

std::string quoteOf(std::string_view text) {
  std::string out;
  bool space = false;
  std::string_view t = TrimSpace(text);
  for (size_t i = 0; i < t.size();) {
    DecodedRune d = DecodeRune(t, i);
    const size_t w = d.width == 0 ? 1 : d.width;
    if (IsSpace(d.rune)) {
      space = true;
    } else {
      if (space) out += ' ';
      space = false;
      out.append(t.substr(i, w));
    }
    i += w;
  }
  if (RuneCount(out) > 60) return std::string(CutRunes(out, 60)) + "…";
  return out;
}

std::vector<std::string> marksOf(const json::Value& row, const std::vector<json::Value>& push) {
  std::vector<std::string> marks;
  const std::string replyTo = textOf(row.Find("replyTo"));
  if (!replyTo.empty()) {
    const json::Value* answered = nullptr;
    for (const json::Value& r : push) {
      if (r.IsObject() && textOf(r.Find("id")) == replyTo) answered = &r;
    }
    if (answered != nullptr) {
      std::string name = authorField(*answered, "name");
      if (name.empty()) name = "?";
      marks.push_back(Sprintf("[в ответ %s: «%s»]", name, quoteOf(textOf(answered->Find("text")))));
    } else {
      marks.push_back(Sprintf("[в ответ id=%s]", replyTo));
    }
  }
  if (const json::Value* files = row.Find("files"); files != nullptr && files->IsArray()) {
    for (const json::Value& f : files->array()) {
      if (!f.IsObject()) continue;
      std::string what = textOf(f.Find("name"));
      if (what.empty()) what = textOf(f.Find("mime"));
      if (what.empty()) what = "file";
      if (const json::Value* size = f.Find("size"); size != nullptr && size->IsNumber()) {
        what += ", " + sizeWords(static_cast<int64_t>(size->AsDouble().value_or(0)));
      }
      if (std::string id = textOf(f.Find("id")); !id.empty()) what += ", id=" + id;
      marks.push_back("[file " + what + "]");
    }
  }
  if (const json::Value* s = row.Find("sticker"); s != nullptr && s->IsObject()) {
    marks.push_back("[sticker " + std::string(TrimSpace(textOf(s->Find("pack")))) + "]");
  }
  if (const json::Value* c = row.Find("call"); c != nullptr && c->IsObject()) {
    marks.push_back("[call " + std::string(TrimSpace(textOf(c->Find("event")))) + "]");
  }
  if (const json::Value* u = row.Find("undecrypted"); u != nullptr && u->AsBool() == true) {
    marks.push_back("[not decrypted]");
  }
  return marks;
}

}  // namespace

std::string sizeWords(int64_t n) {
  if (n >= (int64_t{1} << 30)) return Sprintf("%.1f GB", static_cast<double>(n) / (1 << 30));
  if (n >= (int64_t{1} << 20)) return Sprintf("%.1f MB", static_cast<double>(n) / (1 << 20));
  if (n < 1024) return Sprintf("%d B", n);
  return Sprintf("%.1f KB", static_cast<double>(n) / 1024);
}

std::string ageWords(std::chrono::microseconds age) {
  using namespace std::chrono;
  if (age < minutes(1)) return "";
  if (age < hours(1)) return Sprintf("%d min ago", static_cast<int64_t>(duration_cast<minutes>(age).count()));
  const double h = static_cast<double>(age.count()) / 3.6e9;
  if (age < hours(24)) return Sprintf("%.1f h ago", h);
  return Sprintf("%.1f d ago", h / 24);
}

std::string feedLine(const json::Value& row, const std::string& rawTitle,
                     const std::vector<json::Value>& push, timePoint now, bool forTerminal,
                     const termclient::nameBook* names, bool marked) {
  auto single = [forTerminal](std::string s) {
    return forTerminal ? termclient::oneLine(s) : s;
  };
  marked = marked && forTerminal;
  // On a terminal the head's name and title can neither pad it nor run
  // long: the client's own part of the line stays the client's.
  auto headPart = [forTerminal](const std::string& s) {
    return forTerminal ? termclient::headName(s) : s;
  };
  const std::string who = headPart(whoOf(row));
  const std::string title = headPart(rawTitle);
  // Who wrote it, and the chat: the client's own part of the line.
  const std::string name = authorField(row, "name");
  const std::string tail =
      names != nullptr && !name.empty() ? names->tailFor(authorField(row, "id"), name) : "";
  auto head = [&](const std::string& bracket) {
    if (!marked) return who + (tail.empty() ? "" : " " + tail) + " [" + bracket + "]:";
    std::string h = termclient::ownPart(who);
    if (!tail.empty()) {
      h += " " + std::string(termclient::kTailOn) + tail + std::string(termclient::kTailOff);
    }
    return h + termclient::ownPart(" [" + bracket + "]:");
  };
  if (textOf(row.Find("kind")) == "system") {
    const std::string sys = textOf(row.Find("system"));
    if (sys == "leave") return head(title) + " [left the chat]";
    if (sys == "removed") {
      const json::Value* target = row.Find("target");
      std::string name = target != nullptr ? textOf(target->Find("name")) : std::string();
      if (name.empty()) name = "?";
      return head(title) + Sprintf(" [removed %s]", single(name));
    }
    return "";
  }
  std::string text(TrimSpace(textOf(row.Find("text"))));
  if (forTerminal) text = termclient::indentedLines(text);
  std::string body = text;
  if (auto marks = marksOf(row, push); !marks.empty()) {
    std::string joined;
    for (const std::string& m : marks) joined += (joined.empty() ? "" : " ") + m;
    body = std::string(TrimSpace(single(joined) + " " + text));
  }
  if (body.empty()) return "";
  std::string age;
  if (const json::Value* ts = row.Find("ts"); ts != nullptr && ts->IsNumber()) {
    double at = ts->AsDouble().value_or(0);
    if (const json::Value* off = row.Find("clockOffset"); off != nullptr && off->IsNumber()) {
      at -= off->AsDouble().value_or(0);
    }
    const auto nowUs = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    age = ageWords(nowUs - std::chrono::microseconds(static_cast<int64_t>(at)));
  }
  if (!age.empty()) return head(title + ", " + age) + " " + body;
  return head(title) + " " + body;
}

namespace {

enum class connectionEnd { lost, unresolvable, refused, tooBig };

// Rows asked for per chat: the feed prints what is new in them.
constexpr int64_t kWatchWindow = 30;

// A refusal of the entry that only another command line mends: retrying
// would ask the same question forever.
bool permanent(const Error& e) {
  return Is(e, agentclient::ErrEntryRefused) || Is(e, agentclient::ErrNodeKeyChanged) ||
         Is(e, agentclient::ErrNotAFacade);
}

struct watchRun {
  watchRun(const watchDeps& d, const std::vector<std::string>& words, seenStore s)
      : deps(d), chatWords(words), seen(std::move(s)) {}

  const watchDeps& deps;
  const std::vector<std::string>& chatWords;
  bool json = false, mine = false;
  seenStore seen;
  std::map<std::string, std::string> titles;
  // Rows per window; halved while a window does not fit in one message.
  int64_t limit = kWatchWindow;
  // Whether the last connection got through the entry.
  bool reached = false;
  // Why a refused connection ends the watch.
  Error refusal;
  // Per chat, the newest position a window showed in this run.
  std::map<std::string, int64_t> newestPos;
  // The own DID of the current connection; empty when unknown.
  std::string own;
  // Per connection: the tags of the members watches, and each watched
  // chat's newest members state (one state per chat, as the node sends).
  std::map<int64_t, std::string> memberTags;
  std::map<std::string, json::Value> members;

  // A file announcement not yet folded into the message that carries it:
  // the message usually follows at once and becomes the timeline's one item
  // for the file, so the announcement waits to see whether it does.
  struct heldRow {
    std::string chat;
    shownRow row;
    std::vector<std::string> files;
    std::chrono::steady_clock::time_point due;
  };
  std::vector<heldRow> held;

  static std::vector<std::string> fileIDs(const json::Value& row) {
    std::vector<std::string> ids;
    const json::Value* files = row.IsObject() ? row.Find("files") : nullptr;
    if (files == nullptr || !files->IsArray()) return ids;
    for (const json::Value& f : files->array()) {
      if (std::string id = f.IsObject() ? textOf(f.Find("id")) : ""; !id.empty()) ids.push_back(id);
    }
    return ids;
  }

  // A row as a file's announcement makes it: one file, its name as the
  // text. The message carrying files has the same kind, "file", but its
  // own text (a caption, or none).
  static bool announcementLike(const json::Value& row) {
    if (textOf(row.Find("kind")) != "file") return false;
    const json::Value* files = row.Find("files");
    if (files == nullptr || !files->IsArray() || files->array().size() != 1) return false;
    const json::Value& f = files->array()[0];
    return f.IsObject() && textOf(f.Find("name")) == textOf(row.Find("text"));
  }

  // Prints the rows of one chat and queues their read marks.
  void show(const std::string& chat, const std::vector<shownRow>& shown) {
    const std::string& title = titles[chat];
    for (const shownRow& s : shown) {
      if (json) {
        json::Value v = json::Value::MakeObject();
        v.Set("chat", chat);
        v.Set("title", title);
        v.Set("line", s.line);
        v.Set("row", s.row);
        Emit(v);
      } else {
        // made for a terminal by feedLine, then cut at its width
        deps.print(termclient::wrapToWidth(s.line, deps.columns ? deps.columns() : 0));
      }
    }
    // Own rows never get receipts, also when "mine" shows them.
    if (Error e = queueRead(deps.queue, chat, shown, own)) deps.say("[vox-agent] " + e.text());
  }

  // A held row is handled once it is shown or folded into the message
  // that carries its file: only then does the seen file keep it.
  void handled(const heldRow& h) { seen.release(textOf(h.row.row.Find("id"))); }

  // Shows the held announcements that are due (all of them with all).
  void flushHeld(bool all) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<heldRow> keep;
    bool shown = false;
    for (heldRow& h : held) {
      if (all || h.due <= now) {
        handled(h);
        show(h.chat, {std::move(h.row)});
        shown = true;
      } else {
        keep.push_back(std::move(h));
      }
    }
    held = std::move(keep);
    if (shown) saveSeen();
  }

  void saveSeen() {
    if (Error e = seen.save()) deps.say("[vox-agent] " + e.text());
  }

  std::optional<std::chrono::steady_clock::time_point> nextDue() const {
    std::optional<std::chrono::steady_clock::time_point> at;
    for (const heldRow& h : held) {
      if (!at || h.due < *at) at = h.due;
    }
    return at;
  }

  std::string ownDID(agentclient::client& link) {
    agentclient::viewRequest req;
    req.view = "profile";
    auto f = agentclient::Snapshot(link, req);
    if (!f.ok()) return "";
    const json::Value* state = f->Find("state");
    const json::Value* self = state != nullptr ? state->Find("self") : nullptr;
    return self != nullptr ? textOf(self->Find("id")) : std::string();
  }

  connectionEnd connect() {
    reached = false;
    auto opened = deps.open();
    if (!opened.ok()) {
      if (permanent(opened.error())) {
        refusal = opened.error();
        return connectionEnd::refused;
      }
      deps.say("[vox-agent] " + opened.error().text());
      return connectionEnd::lost;
    }
    reached = true;
    agentclient::client& link = **opened;
    // Ctrl-C closes this link, and the watch ends once what it holds is
    // printed; the link is handed back before it is freed.
    struct attached {
      watchStop* stop;
      ~attached() {
        if (stop != nullptr) stop->attach(nullptr);
      }
    } attachment{deps.stop};
    if (deps.stop != nullptr) {
      deps.stop->attach(&link);
      if (deps.stop->status() != 0) link.Close();
    }
    // A human feed says in words that the link ended (below); the link's own
    // JSON line about it is for -json readers only.
    link.setEndLine(json);
    auto list = chatsOf(link);
    if (!list.ok()) {
      deps.say("[vox-agent] " + list.error().text());
      link.Close();
      return connectionEnd::lost;
    }
    own = ownDID(link);
    if (own.empty()) {
      deps.say("[vox-agent] own id unknown: own lines are shown and no read receipts are sent");
    }
    std::vector<chatRow> watched;
    if (chatWords.empty()) {
      watched = *list;
    } else {
      for (const std::string& w : chatWords) {
        auto chat = chatFor("watch", *list, w);
        if (!chat.ok()) {
          deps.say("[vox-agent] " + chat.error().text());
          link.Close();
          return connectionEnd::unresolvable;
        }
        if (!chat->note.empty()) deps.say("[vox-agent] " + chat->note);
        for (const chatRow& c : *list) {
          if (c.ID == chat->id) watched.push_back(c);
        }
      }
    }
    std::map<int64_t, std::string> tags;
    memberTags.clear();
    members.clear();
    for (size_t k = 0; k < watched.size(); ++k) {
      const chatRow& c = watched[k];
      titles[c.ID] = c.Title.empty() ? c.ID : c.Title;
      // The chat's members first: a name two of them show is told apart
      // by DID tails also when only one of them wrote lately.
      const int64_t membersTag = static_cast<int64_t>(watched.size() + k) + 10;
      memberTags[membersTag] = c.ID;
      json::Value m = json::Value::MakeObject();
      m.Set("watch", "members");
      m.Set("chat", c.ID);
      m.Set("tag", membersTag);
      m.Set("origin", "auto");
      if (Error e = link.Write(m)) {
        deps.say("[vox-agent] " + e.text());
        link.Close();
        return connectionEnd::lost;
      }
      const int64_t tag = static_cast<int64_t>(k) + 10;
      tags[tag] = c.ID;
      json::Value f = json::Value::MakeObject();
      f.Set("watch", "timeline");
      f.Set("chat", c.ID);
      f.Set("tag", tag);
      f.Set("limit", limit);
      // No act of the user: the node must not take it as one.
      f.Set("origin", "auto");
      if (Error e = link.Write(f)) {
        deps.say("[vox-agent] " + e.text());
        link.Close();
        return connectionEnd::lost;
      }
    }
    bool ready = false;
    for (;;) {
      std::optional<json::Value> frame;
      bool timedOut = false;
      if (auto due = nextDue()) {
        frame = link.NextBy(*due, &timedOut);
      } else {
        frame = link.Next();
      }
      if (timedOut) {
        flushHeld(false);
        continue;
      }
      if (!frame) break;
      if (const json::Value* err = frame->Find("err"); err != nullptr && !err->IsNull()) {
        Emit(*frame);
        continue;
      }
      if (!ready && tags.count(agentclient::numbered(*frame, "view")) != 0) {
        ready = true;
        deps.say(Sprintf("[vox-agent] watching %d chat%s: new lines follow",
                         static_cast<int64_t>(watched.size()), watched.size() == 1 ? "" : "s"));
      }
      handle(*frame, tags);
    }
    // What waited is shown before the link is given up.
    flushHeld(true);
    const Error end = link.endError();
    link.Close();
    // Ctrl-C closed the link: the person ended it, not the node.
    const bool stopped = deps.stop != nullptr && deps.stop->status() != 0;
    if (!json && !stopped && !Is(end, agentclient::ErrMessageTooBig)) {
      deps.say("[vox-agent] the node ended the link: " + end.text());
    }
    if (Is(end, agentclient::ErrMessageTooBig)) {
      if (limit <= 1) {
        refusal = Errorf("the newest row does not fit in one message: %w", end);
        return connectionEnd::refused;
      }
      deps.say(Sprintf("[vox-agent] a window of %d rows does not fit in one message: asking for %d",
                       limit, limit / 2));
      limit /= 2;
      return connectionEnd::tooBig;
    }
    return connectionEnd::lost;
  }

  void handle(const json::Value& frame, const std::map<int64_t, std::string>& tags) {
    const json::Value* state = frame.Find("state");
    if (state == nullptr || !state->IsObject()) return;
    if (auto m = memberTags.find(agentclient::numbered(frame, "view")); m != memberTags.end()) {
      members[m->second] = *state;
      return;
    }
    auto it = tags.find(agentclient::numbered(frame, "view"));
    if (it == tags.end()) return;
    const std::string& chat = it->second;
    std::vector<json::Value> rows;
    if (const json::Value* m = state->Find("messages"); m != nullptr && m->IsArray()) {
      rows = m->array();
    }
    // Rows between the newest of the last window and the oldest of this one
    // came and went faster than the feed: say how many were never printed.
    int64_t oldest = INT64_MAX, newest = INT64_MIN;
    for (const json::Value& r : rows) {
      const json::Value* pos = r.IsObject() ? r.Find("pos") : nullptr;
      if (pos == nullptr || !pos->IsNumber()) continue;
      const int64_t p = pos->AsInt64().value_or(0);
      oldest = std::min(oldest, p);
      newest = std::max(newest, p);
    }
    if (newest != INT64_MIN) {
      auto last = newestPos.find(chat);
      if (last != newestPos.end() && oldest > last->second + 1) {
        deps.say(Sprintf("[vox-agent] %s: %d lines came faster than the feed and were not printed",
                         termclient::oneLine(titles[chat]), oldest - last->second - 1));
      }
      if (last == newestPos.end() || newest > last->second) newestPos[chat] = newest;
    }
    // A message that carries files stands for their announcements: one
    // held for any of them is never shown on its own.
    std::set<std::string> carried;
    for (const json::Value& r : rows) {
      if (r.IsObject() && !announcementLike(r)) {
        for (std::string& id : fileIDs(r)) carried.insert(std::move(id));
      }
    }
    bool folded = false;
    std::erase_if(held, [&](const heldRow& h) {
      const bool carriedNow =
          h.chat == chat && std::any_of(h.files.begin(), h.files.end(),
                                        [&](const std::string& id) { return carried.count(id); });
      if (carriedNow) {
        handled(h);
        folded = true;
      }
      return carriedNow;
    });
    auto [fresh, added] = newLines(seen, chat, rows);
    std::vector<shownRow> shown;
    const std::string& title = titles[chat];
    const timePoint now = deps.now();
    // Names two authors of the window show are told apart by DID tails.
    termclient::nameBook names;
    if (auto m = members.find(chat); m != members.end()) names.noteMembers(&m->second);
    for (const json::Value& r : rows) {
      if (const json::Value* a = r.IsObject() ? r.Find("author") : nullptr; a != nullptr) {
        names.note(textOf(a->Find("id")), textOf(a->Find("name")));
      }
    }
    for (json::Value& row : fresh) {
      if (!mine && !own.empty() && authorField(row, "id") == own) continue;
      std::string line = feedLine(row, title, rows, now, !json, &names, deps.styled);
      if (line.empty() && !json) continue;
      std::vector<std::string> files = fileIDs(row);
      if (announcementLike(row)) {
        seen.withhold(textOf(row.Find("id")));
        held.push_back({chat, {std::move(row), std::move(line)}, std::move(files),
                        std::chrono::steady_clock::now() + deps.announceHold});
        if (held.size() > kMaxHeldAnnouncements) {
          heldRow oldest = std::move(held.front());
          held.erase(held.begin());
          handled(oldest);
          show(oldest.chat, {std::move(oldest.row)});
          folded = true;
        }
        continue;
      }
      shown.push_back({std::move(row), std::move(line)});
    }
    if (added > 0 || folded) saveSeen();
    show(chat, shown);
  }
};

}  // namespace

bool watchStop::stop(int sig) {
  std::lock_guard lk(mu_);
  sig_ = sig;
  if (link_ == nullptr) return false;
  link_->Close();
  return true;
}

int watchStop::status() const {
  std::lock_guard lk(mu_);
  return sig_ == 0 ? 0 : 128 + sig_;
}

void watchStop::attach(agentclient::client* link) {
  std::lock_guard lk(mu_);
  link_ = link;
}

int runWatch(const watchDeps& deps, const std::vector<std::string>& words) {
  // Chats and switches in any order: every watch flag is a switch, so a
  // word is a flag exactly when it begins with a hyphen.
  std::vector<std::string> chatWords, flagWords;
  for (const std::string& w : words) {
    (!w.empty() && w[0] == '-' ? flagWords : chatWords).push_back(w);
  }
  auto [store, loadErr] = loadSeen(deps.seenPath);
  watchRun run(deps, chatWords, std::move(store));
  flags::FlagSet fs("watch");
  fs.Bool("json", &run.json,
          "one JSON object per message instead of a human line (multi-line text stays inside the "
          "string)");
  fs.Bool("mine", &run.mine, "also print own lines (hidden by default)");
  if (Error e = fs.Parse(flagWords)) {
    deps.say(e.text() + "\n" + fs.Usage());
    return 2;
  }
  if (loadErr) deps.say("[vox-agent] " + loadErr.text());
  std::chrono::seconds wait(1);
  for (int n = 1;; ++n) {
    const connectionEnd end = run.connect();
    if (deps.stop != nullptr && deps.stop->status() != 0) return deps.stop->status();
    if (end == connectionEnd::unresolvable) return 2;
    if (end == connectionEnd::refused) {
      json::Value v = json::Value::MakeObject();
      v.Set("err", "client_failed");
      v.Set("code", "client_failed");
      v.Set("message", run.refusal.text());
      Emit(v);
      deps.say("[vox-agent] " + run.refusal.text());
      return 1;
    }
    if (end != connectionEnd::tooBig) {
      // A link that got through the entry was a working one: its loss is
      // no reason to wait long before the next.
      if (run.reached) wait = std::chrono::seconds(1);
      deps.say("[vox-agent] link lost, back in " + FormatDuration(wait));
      deps.sleep(wait);
      if (wait < std::chrono::seconds(30)) wait *= 2;
    }
    if (deps.connections > 0 && n >= deps.connections) return 0;
  }
}

}  // namespace vox::agent
