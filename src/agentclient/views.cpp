/*
 * Asks a node for the first state of one view, then prints the answering frame as it came or
 * returns it to the caller. ParseGet turns command words into a viewRequest, and its watchFrame is
 * written under the link's tag. Frames that are neither the view under that tag nor a refusal of
 * it are read and dropped. A single deadline, the link's answer limit, covers the wait on each
 * link. RunGetFitting wraps runGet in a loop that asks for smaller windows.
 */
#include "agentclient/views.h"

#include <charconv>

#include "base/format.h"

namespace vox::agentclient {

namespace {

// A refusal for this question: under its tag, or an "err" with no numeric
// tag at all (a node's answer to a frame it could not read).
bool refusedFor(const json::Value& f, int64_t tag) {
  const json::Value* err = f.Find("err");
  // A null "err" counts as no error, so such a frame is passed over instead of ending the wait.
  if (err == nullptr || err->IsNull()) return false;
  if (!err->IsNumber()) return true;
  return numbered(f, "err") == tag;
}

bool viewFor(const json::Value& f, int64_t tag) { return numbered(f, "view") == tag; }

Error noState(const client& c, const viewRequest& req) {
  return namedError(ErrNoAnswer, Sprintf("the node gave no state of view %s within %s", req.view,
                                         FormatDuration(c.answerLimit())));
}

}  // namespace

json::Value viewRequest::watchFrame(int64_t tag) const {
  json::Value f = json::Value::MakeObject();
  f.Set("watch", view);
  f.Set("tag", tag);
  // Set last, so a parameter named "watch" replaces the view. ParseGet lets that through but
  // refuses "tag".
  for (const auto& [k, v] : params) f.Set(k, v);
  return f;
}

json::Value typed(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a minus but no plus, hence the stripping above. A second sign after a
  // stripped plus makes it text: "+7" gives 7, "+-5" stays "+-5".
  if (!digits.empty() && digits.front() != '+' && !(digits.front() == '-' && digits != value)) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Both checks are needed: "1.5" parses as 1 but leaves ".5" over, and twenty nines overflow.
    // Either way the value stays text.
    if (ec == std::errc() && p == digits.data() + digits.size()) return n;
  }
  return std::string(value);
}

viewRequest ParseGet(const std::vector<std::string>& words) {
  viewRequest r;
  if (words.empty() || words[0].find('=') != std::string::npos) {
    r.code = "view_required";
    return r;
  }
  r.view = words[0];
  for (size_t i = 1; i < words.size(); ++i) {
    // Only the first '=' splits, so "q=a=b" is key "q" with value "a=b". An empty key is refused,
    // an empty value is not.
    size_t eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      r.code = "bad_param";
      return r;
    }
    std::string key = words[i].substr(0, eq);
    if (key == "tag") {
      r.code = "bad_param";
      return r;
    }
    r.params.emplace_back(std::move(key), typed(std::string_view(words[i]).substr(eq + 1)));
  }
  return r;
}

namespace {

// RunGet's work; with quietTooBig a window the link could not read ends it
// with -1 and nothing printed, for the caller to ask again with less.
int runGet(client& c, const viewRequest& req, bool quietTooBig) {
  const int64_t tag = c.tag();
  if (Error e = c.Write(req.watchFrame(tag))) {
    json::Value f = json::Value::MakeObject();
    f.Set("err", "write_failed");
    f.Set("code", "write_failed");
    f.Set("tag", tag);
    f.Set("message", e.text());
    Emit(f);
    return 1;
  }
  // Fixed before the loop, so frames for other questions do not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + c.answerLimit();
  for (;;) {
    bool timedOut = false;
    auto f = c.NextBy(until, &timedOut);
    if (timedOut) {
      json::Value d = json::Value::MakeObject();
      d.Set("err", "no_answer");
      d.Set("code", "no_answer");
      d.Set("tag", tag);
      d.Set("message", noState(c, req).text());
      Emit(d);
      return 1;
    }
    if (!f) {
      const Error end = c.endError();
      if (quietTooBig && Is(end, ErrMessageTooBig)) return -1;
      json::Value d = json::Value::MakeObject();
      d.Set("err", "disconnected");
      d.Set("code", "disconnected");
      d.Set("tag", tag);
      if (Is(end, ErrMessageTooBig)) d.Set("message", end.text());
      Emit(d);
      return 1;
    }
    if (viewFor(*f, tag)) {
      Emit(*f);
      return 0;
    }
    if (refusedFor(*f, tag)) {
      Emit(*f);
      return 1;
    }
  }
}

int64_t limitOf(const viewRequest& req) {
  int64_t limit = 0;
  for (const auto& [k, v] : req.params) {
    // No break here: the last limit counts, as it does in watchFrame. One that does not read as an
    // int64 counts as 0, which rules out halving.
    if (k == "limit") limit = v.AsInt64().value_or(0);
  }
  return limit;
}

}  // namespace

int RunGet(client& c, const viewRequest& req) { return runGet(c, req, false); }

Result<int> RunGetFitting(const std::function<Result<std::unique_ptr<client>>()>& dial,
                          viewRequest req, const std::function<void(const std::string&)>& say) {
  for (;;) {
    VOX_ASSIGN_OR_RETURN(std::unique_ptr<client> link, dial());
    const int64_t limit = limitOf(req);
    // At a limit of 1 the quiet mode is off, which ends the loop: 30 goes to 15, 7, 3 and 1, and a
    // row still too big is then printed as "disconnected".
    const int code = runGet(*link, req, limit > 1);
    link->Close();
    if (code >= 0) return code;
    const int64_t fewer = limit / 2;
    say(Sprintf("[vox-agent] a window of %d rows does not fit in one message: asking for %d",
                limit, fewer));
    // Appending is enough, because the later "limit" wins both in limitOf and in the frame.
    req.params.emplace_back("limit", json::Value(fewer));
  }
}

Result<json::Value> Snapshot(client& c, const viewRequest& req) {
  if (!c.oneShot()) return Error::New("a snapshot works only in one-shot mode");
  const int64_t tag = c.tag();
  if (Error e = c.Write(req.watchFrame(tag))) return e;
  const auto until = std::chrono::steady_clock::now() + c.answerLimit();
  for (;;) {
    bool timedOut = false;
    auto f = c.NextBy(until, &timedOut);
    if (timedOut) return noState(c, req);
    if (!f) {
      if (Error end = c.endError(); Is(end, ErrMessageTooBig)) {
        return Errorf("the snapshot of view %s does not fit in one message: %w", req.view, end);
      }
      return Errorf("the node closed the link without giving a snapshot of view %s", req.view);
    }
    if (viewFor(*f, tag)) return *f;
    if (refusedFor(*f, tag)) {
      return Errorf("the node refused (%v): %v", defaultText(f->Get("code")),
                    defaultText(f->Get("message")));
    }
  }
}

}  // namespace vox::agentclient
