/*
 * Feeds lines of JSON from an input stream to the node and emits a JSON reply for whatever it
 * settles itself. A reading thread hands lines to Pump through a shared queue, and parseIn sorts
 * each into a request, an own command or a refusal. Requests pass waitRoom, expect and Write in
 * that order; own commands go to runOwn. Pump returns true after emitting "disconnected", and
 * false after a quit or the end of input.
 */
#include "agentclient/link.h"

#include <chrono>
#include <cmath>

#include "agentclient/answers.h"
#include "base/format.h"

namespace vox::agentclient {

namespace {

// The longest input line read; a longer one is refused whole (skipped to
// its line end) and the lines after it are read on. Above the node's own
// frame limit, so every frame the node takes fits on a line.
constexpr size_t kMaxLine = size_t{8} << 20;

json::Value refusal(std::string_view code, std::string_view raw) {
  json::Value v = json::Value::MakeObject();
  v.Set("err", code);
  v.Set("code", code);
  v.Set("raw", raw);
  return v;
}

// A tag the script gave: a whole number above 0, else none.
std::optional<int64_t> givenTag(const json::Value& frame) {
  const json::Value* t = frame.Find("tag");
  if (t == nullptr || !t->IsNumber()) return std::nullopt;
  if (auto i = t->AsInt64()) {
    if (*i > 0) return *i;
    return std::nullopt;
  }
  double d = t->AsDouble().value_or(NAN);
  // NAN stands for a missing double and fails isfinite. The 9.2e18 bound lies below the int64_t
  // maximum of about 9.22e18, so the cast cannot overflow; 2.5 fails the trunc test.
  if (!std::isfinite(d) || d < 1 || d >= 9.2e18 || std::trunc(d) != d) return std::nullopt;
  return static_cast<int64_t>(d);
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Input lines handed from the reading task to the pump; none stands for a
// line over kMaxLine, which only gets its refusal.
struct lineQueue {
  // Guards every field below. The one cv signals both ways: a line added, a line taken, or either
  // side stopping.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<std::string>> lines;
  // Set by the reader at the end of input, or by Pump on its way out to release a waiting reader.
  bool ended = false;
  bool finished = false;  // the reading task returned
  Error err;
};

}  // namespace

inputLine parseIn(std::string_view raw, const std::function<int64_t()>& nextTag) {
  inputLine out;
  std::string_view line = raw;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  if (line.empty()) {
    out.code = "empty_line";
    return out;
  }
  auto parsed = json::Parse(line);
  if (!parsed.ok() || !parsed->IsObject()) {
    out.code = "unknown_shape";
    return out;
  }
  json::Value frame = std::move(*parsed);
  const json::Value* cmd = frame.Find("cmd");
  // A string "cmd" decides first: a frame that also has "do" or "watch" is still handled as an own
  // command, never sent as a request.
  if (cmd != nullptr && cmd->IsString()) {
    const std::string& name = cmd->str();
    auto given = givenTag(frame);
    if (name == "ping" || name == "quit") {
      out.kind = inputLine::Kind::kOwn;
      out.command = name;
      out.tag = given ? *given : nextTag();
    } else if (name == "unwatch") {
      // For unwatch the tag names the watch to stop, so a fresh one from nextTag() would point at
      // nothing.
      if (!given) {
        out.code = "tag_required";
        return out;
      }
      out.kind = inputLine::Kind::kOwn;
      out.command = name;
      out.tag = *given;
    } else {
      out.code = "unknown_command";
    }
    return out;
  }
  if (present(frame, "do") || present(frame, "watch")) {
    auto given = givenTag(frame);
    out.kind = inputLine::Kind::kRequest;
    out.tag = given ? *given : nextTag();
    // Writes back the tag that Pump will track, so both sides use the same number: a missing tag
    // or a -3 is replaced by nextTag()'s value.
    frame.Set("tag", out.tag);
    out.frame = std::move(frame);
    return out;
  }
  out.code = "unknown_shape";
  return out;
}

// Returns true only for quit, which tells Pump to stop; a failed unwatch is reported and the pump
// goes on.
bool client::runOwn(std::string_view cmd, int64_t t) {
  json::Value result = json::Value::MakeObject();
  if (cmd == "ping") {
    result.Set("alive", true);
    result.Set("at", nowMillis());
  } else if (cmd == "quit") {
    // Open requests get up to quitWait_ to be answered before the "bye" goes out; the count still
    // open is reported first, under quit's own tag.
    size_t left = drain(quitWait_);
    if (left > 0) {
      json::Value lost = json::Value::MakeObject();
      lost.Set("err", "answers_lost");
      lost.Set("code", "answers_lost");
      lost.Set("tag", t);
      lost.Set("message", Sprintf("quit: answers never arrived — %d", static_cast<int64_t>(left)));
      Emit(lost);
    }
    result.Set("bye", true);
  } else {
    json::Value unwatch = json::Value::MakeObject();
    unwatch.Set("unwatch", t);
    // The "ok" for an unwatch means that the frame was written, not that the node confirmed it.
    if (Error e = Write(unwatch)) {
      json::Value failed = json::Value::MakeObject();
      failed.Set("err", "write_failed");
      failed.Set("code", "write_failed");
      failed.Set("tag", t);
      failed.Set("message", e.text());
      Emit(failed);
      return false;
    }
    result.Set("unwatched", t);
  }
  json::Value ok = json::Value::MakeObject();
  ok.Set("ok", t);
  ok.Set("result", std::move(result));
  Emit(ok);
  if (cmd == "quit") {
    Close();
    return true;
  }
  return false;
}

bool client::Pump(std::istream& in) {
  // Shared, because a detached reader can outlive this call and still touch the queue. The input
  // stream must outlive that reader too.
  auto q = std::make_shared<lineQueue>();
  // The reading task hands over one line at a time, so a slow link holds
  // the script back instead of piling its lines up here.
  std::thread reader([q, sb = in.rdbuf(), &in] {
    // Marks the reader finished on every return. It is declared outside the loop, so the loop's
    // lock is released before this destructor takes mu; the other order would deadlock.
    struct done {
      lineQueue& q;
      ~done() {
        std::lock_guard lk(q.mu);
        q.finished = true;
        q.cv.notify_all();
      }
    } mark{*q};
    std::string line;
    for (;;) {
      line.clear();
      bool got = false, toolong = false;
      int c;
      while ((c = sb->sbumpc()) != std::char_traits<char>::eof()) {
        got = true;
        if (c == '\n') break;
        if (toolong) continue;  // the rest of a refused line is read and dropped
        // Leaves room for the line end: with kMaxLine at 8388608, a line may hold 8388607
        // characters, and one more makes it too long.
        if (line.size() + 2 > kMaxLine) {
          toolong = true;
          line.clear();
          // clear() alone would keep the large buffer allocated while the rest of the line is
          // skipped.
          line.shrink_to_fit();
          continue;
        }
        line.push_back(static_cast<char>(c));
      }
      std::unique_lock lk(q->mu);
      if (toolong) {
        q->lines.push_back(std::nullopt);
        q->cv.notify_all();
        q->cv.wait(lk, [&] { return q->lines.empty() || q->ended; });
        if (q->ended) return;
        continue;
      }
      // Nothing was read at all, not even a newline. A last line without a newline still has got
      // set, so it is delivered first and the end is noticed on the next round.
      if (!got) {
        if (in.bad()) q->err = Error::New("read of standard input failed");
        q->ended = true;
        q->cv.notify_all();
        return;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      q->lines.push_back(line);
      q->cv.notify_all();
      q->cv.wait(lk, [&] { return q->lines.empty() || q->ended; });
      if (q->ended) return;
    }
  });
  // Declared after the reader, so it runs first on every return from Pump: a std::thread destroyed
  // while still joinable would terminate the process.
  struct joiner {
    std::thread& t;
    std::shared_ptr<lineQueue> q;
    ~joiner() {
      bool finished;
      {
        std::unique_lock lk(q->mu);
        q->ended = true;
        q->cv.notify_all();
        // The wait gives up mu, which the reader needs in order to set finished.
        finished = q->cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return q->finished; });
      }
      // A reading task still in a blocking read of the input ends with the
      // process.
      if (finished) {
        t.join();
      } else {
        t.detach();
      }
    }
  } join{reader, q};

  for (;;) {
    std::optional<std::string> next;
    {
      std::unique_lock lk(q->mu);
      while (q->lines.empty() && !q->ended) {
        // Polled every 20 ms, since the link knows nothing of this local queue and cannot wake its
        // cv. A line already queued is taken before this check is made.
        if (ended()) break;
        q->cv.wait_for(lk, std::chrono::milliseconds(20));
      }
      if (q->lines.empty() && !q->ended) {
        // Unlocked before Emit, so slow output does not hold mu against the reader.
        lk.unlock();
        json::Value gone = json::Value::MakeObject();
        gone.Set("err", "disconnected");
        gone.Set("code", "disconnected");
        Emit(gone);
        return true;
      }
      // Reached only with the queue empty and ended set, so the last line has been handled before
      // the end of input is acted on.
      if (q->lines.empty()) {
        Error err = q->err;
        lk.unlock();
        if (err) {
          json::Value failed = json::Value::MakeObject();
          failed.Set("err", "stdin_failed");
          failed.Set("code", "stdin_failed");
          failed.Set("message", err.text());
          Emit(failed);
        }
        // A script that writes its requests and closes its end still gets
        // every answer, as after "quit", within the same time limit.
        if (size_t left = drain(quitWait_); left > 0) {
          if (ended()) {
            json::Value gone = json::Value::MakeObject();
            gone.Set("err", "disconnected");
            gone.Set("code", "disconnected");
            Emit(gone);
            return true;
          }
          json::Value lost = json::Value::MakeObject();
          lost.Set("err", "answers_lost");
          lost.Set("code", "answers_lost");
          lost.Set("message", Sprintf("end of input: answers never arrived — %d",
                                      static_cast<int64_t>(left)));
          Emit(lost);
        }
        return false;
      }
      next = std::move(q->lines.front());
      q->lines.pop_front();
      // Lets the reader fetch one more line while this one is being handled.
      q->cv.notify_all();
    }
    if (!next) {
      json::Value refused = json::Value::MakeObject();
      refused.Set("err", "line_too_long");
      refused.Set("code", "line_too_long");
      refused.Set("message", Sprintf("an input line is longer than %d MiB: it was not sent; the "
                                     "next line is read",
                                     static_cast<int64_t>(kMaxLine >> 20)));
      Emit(refused);
      continue;
    }
    const std::string& line = *next;
    // From here "in" is the parsed line and hides the stream parameter.
    inputLine in = parseIn(line, [this] { return tag(); });
    switch (in.kind) {
      case inputLine::Kind::kRequest:
        // A burst waits here for answers, not in the node's queue.
        if (!waitRoom(inFlight_)) {
          json::Value gone = json::Value::MakeObject();
          gone.Set("err", "disconnected");
          gone.Set("code", "disconnected");
          Emit(gone);
          return true;
        }
        // Registered before the write, because an answer may arrive before Write returns. When the
        // write fails, answered() takes the tag back, so that a later drain does not wait for it.
        expect(in.tag);
        if (Error e = Write(in.frame)) {
          answered(in.tag);
          json::Value failed = json::Value::MakeObject();
          failed.Set("err", "write_failed");
          failed.Set("code", "write_failed");
          failed.Set("tag", in.tag);
          failed.Set("message", e.text());
          Emit(failed);
        }
        break;
      case inputLine::Kind::kOwn:
        if (runOwn(in.command, in.tag)) return false;
        break;
      case inputLine::Kind::kRefusal:
        Emit(refusal(in.code, line));
        break;
    }
  }
}

}  // namespace vox::agentclient
