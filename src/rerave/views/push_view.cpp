// The state dispatcher: every draw of a watched view goes through pushView,
// which decides whether the view may be drawn, builds its state from the
// open node and the facade, and hands it to the frame writer.
//
// To add a view: write its builder (a function of the connection, the node
// and the subscription answering a status) and add it to builders().
#include <algorithm>
#include <chrono>
#include <limits>
#include <functional>
#include <map>

#include "base/log.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"
#include "rerave/views/empty_states.h"
#include "rerave/views/growth.h"
#include "rerave/views/chats_view.h"
#include "engine/files/node_runtimes.h"
#include "rerave/views/downloads_view.h"
#include "rerave/views/files_view.h"
#include "rerave/views/folders_view.h"
#include "rerave/views/patches.h"
#include "rerave/views/seat_views.h"
#include "rerave/views/side_views.h"
#include "rerave/views/space_view.h"
#include "rerave/views/view_builders.h"

namespace vox::rerave {

namespace {

using builder = std::function<int(connState&, engine::Node&, const subscription&)>;

// Cuts off the fraction: 1999 µs reads as 1 ms.
int64_t milliseconds(nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Built on first use and never destroyed, so a draw still running at exit finds it intact. The
// keys view string literals, which live as long. A builder answers pushView's statuses: 0 handed
// on, 1 read failed, 2 not drawn.
const std::map<std::string_view, builder, std::less<>>& builders() {
  static const auto* table = new std::map<std::string_view, builder, std::less<>>{
      {"timeline",
       [](connState& c, engine::Node& node, const subscription& sub) {
         // The timeline writes its own frames, since a widened window may go out as a patch of
         // older rows instead of a whole state.
         return c.timelineView(node, sub);
       }},
      {"chats",
       [](connState& c, engine::Node& node, const subscription& sub) {
         auto state = chatsState(c.server(), node);
         // Returning status 1 leaves the push unrecorded, so the tag remains due and a later pass
         // tries again.
         if (!state.ok()) return c.pusher().viewReadFailed(state.error(), sub);
         return c.writeView(std::move(*state), sub);
       }},
      {"members",
       [](connState& c, engine::Node& node, const subscription& sub) {
         auto state = membersState(node, sub.chat);
         if (!state.ok()) return c.pusher().viewReadFailed(state.error(), sub);
         return c.writeView(std::move(*state), sub);
       }},
      {"periods",
       [](connState& c, engine::Node& node, const subscription& sub) {
         auto state = periodsState(node, sub.chat);
         if (!state.ok()) return c.pusher().viewReadFailed(state.error(), sub);
         return c.writeView(std::move(*state), sub);
       }},
      {"files",
       [](connState& c, engine::Node& node, const subscription& sub) {
         auto files = c.server().timelineReads().files(node, sub.chat);
         if (!files.ok()) return c.pusher().viewReadFailed(files.error(), sub);
         return c.writeView(filesState(*files), sub);
       }},
      {"pools",
       [](connState& c, engine::Node&, const subscription& sub) {
         // Takes nothing from the node; buildView gives the same state when no node is open.
         return c.writeView(c.server().poolsState(), sub);
       }},
      {"downloads",
       [](connState& c, engine::Node& node, const subscription& sub) {
         engine::nodeFileRuntimes* rt = engine::fileRuntimesOf(node);
         return c.writeView(rt != nullptr ? downloadsState(rt->downloads().Downloads())
                                          : emptyState(sub.view),
                            sub);
       }},
      {"folders",
       [](connState& c, engine::Node& node, const subscription& sub) {
         // A failed read shows no links, without a log line.
         auto links = engine::FolderLinks(node);
         return c.writeView(links.ok() ? foldersState(*links) : emptyState(sub.view), sub);
       }},
      {"space",
       [](connState& c, engine::Node& node, const subscription& sub) {
         engine::spaceAnswer a = engine::Space(node);
         // What was read still shows; the rest reads 0.
         if (a.err) log::Warn("узел: учёт места", {{"err", a.err}});
         return c.writeView(spaceState(a), sub);
       }},
  };
  return *table;
}

// The views that pushView and buildView answer themselves. They are absent from the table, so
// hasViewBuilder would deny them without this list.
bool drawnDirectly(std::string_view view) {
  return view == "vault" || view == "profile" || view == "access";
}

// The tag tells the client which of its watches the state belongs to, as in
// {"view":1,"state":{"presence":[]}}.
json::Value viewFrame(int64_t tag, json::Value state) {
  json::Value f = json::Value::MakeObject();
  f.Set("view", tag);
  f.Set("state", std::move(state));
  return f;
}

}  // namespace

// Must agree with the branches of pushView and buildView: a name accepted here but handled by none
// of them ends in status 2, with no frame at all.
bool hasViewBuilder(std::string_view view) {
  return drawnDirectly(view) || builders().contains(view) || sideViewBuilder(view);
}

// The two calls differ in effect: Node may open a node, while openNode only returns one already
// open. A draw passes false, so reading its revision opens nothing.
std::shared_ptr<changeFeed> connState::feed(bool mayOpen) {
  return feedOf(mayOpen ? srv_.Node(opHeld::no) : srv_.openNode());
}

// The pointer owns the shared hold, not the gate: its deleter unlocks when the last copy goes. As
// it is never null here, the pusher goes on with opHeld::yes, which reaches srv_.Node and tells it
// that the gate is already held. The gate must outlive every such pointer.
std::shared_ptr<void> connState::holdNode(opHeld held) {
  opGate* gate = &srv_.gate();
  gate->lockShared(held);
  return std::shared_ptr<void>(gate, [](void* g) { static_cast<opGate*>(g)->unlockShared(); });
}

int connState::pushView(const subscription& sub, opHeld held) {
  // Comes before the state check because the vault view is drawn in every state, including those
  // in which nothing else may be.
  if (sub.view == "vault") {
    write(viewFrame(sub.tag, srv_.vaultState()));
    return 0;
  }
  // Status 2 sends and records nothing, so the tag has no new push and a later pass considers it
  // again.
  if (srv_.State() != "unsealed") return 2;
  // This time serves the log line only; drawLocked measures the cost for pacing itself. Failed
  // builds are timed as well.
  const pushClock::time_point start = pusher_.clock().now();
  const int status = buildView(sub, held);
  const nanoseconds took = pusher_.clock().now() - start;
  if (took > slowSnapshot()) {
    log::Info("rerave: снимок собран долго",
              {{"view", sub.view}, {"chat", sub.chat}, {"ms", milliseconds(took)}});
  }
  return status;
}

int connState::buildView(const subscription& sub, opHeld held) {
  // Access and profile are answered before a node is asked for, so they are drawn without one.
  if (sub.view == "access") {
    write(viewFrame(sub.tag, accessState()));
    return 0;
  }
  if (sub.view == "profile") {
    write(viewFrame(sub.tag, srv_.profileState(held)));
    return 0;
  }
  // Keeps the node alive until the build ends, even if the server lets go of it meanwhile.
  std::shared_ptr<engine::Node> node = srv_.Node(held);
  if (!node) {
    // The empty state counts as a draw. With no feed drawLocked records it at revision 0, so once
    // a node reports a higher revision the tag is due again and the real state replaces it.
    write(viewFrame(sub.tag, sub.view == "pools" ? srv_.poolsState() : emptyState(sub.view)));
    return 0;
  }
  // Side builders are asked first, so a name present in both places would never reach the table.
  // They only return a state; failure and writing are handled here for all of them.
  if (sideBuilder side = sideViewBuilder(sub.view)) {
    Result<json::Value> state = side(srv_, *node, sub);
    if (!state.ok()) return pusher_.viewReadFailed(state.error(), sub);
    return writeView(std::move(*state), sub);
  }
  auto it = builders().find(sub.view);
  // Nothing builds this view, so nothing is sent.
  if (it == builders().end()) return 2;
  return it->second(*this, *node, sub);
}

// The common end of the builders that return a state. It goes out whole when the watch did not ask
// for patches or the state has no rows to compare; otherwise it is weighed against the tag's last
// drawing. Runs under the snapshot lock, so no other draw of the connection comes between reading
// that drawing and replacing it.
int connState::writeView(json::Value state, const subscription& sub) {
  if (!sub.patch || !rowsOf(sub.view, state)) {
    write(viewFrame(sub.tag, std::move(state)));
    return 0;
  }
  patchChoice c = choosePatch(sub.tag, sub.view, std::move(state), book_.drawnOf(sub.tag));
  book_.rememberDrawn(sub.tag, std::move(c.remember));
  // There may be no frame to send. The status is still 0, so the push is recorded at its revision
  // and the tag is not drawn again for the same change.
  if (c.frame) write(*c.frame);
  return 0;
}

// ---- The timeline ----

int connState::timelineView(engine::Node& node, const subscription& sub) {
  // A widened window could travel as its older rows alone, which needs the
  // drawing the patch writer remembers; without one the whole window is
  // built. The next draw consumes the mark either way.
  if (book_.takeGrowth(sub.tag)) {
    drawnView drawn = book_.drawnOf(sub.tag);
    // This check must come first: the border below is the first drawn row, and front() on an empty
    // list is undefined.
    if (growable(drawn, sub)) {
      // A limit raised to 80 over 50 drawn rows asks for the 30 rows before the oldest one drawn.
      const int64_t missing = sub.limit - static_cast<int64_t>(drawn.rows.size());
      auto page = srv_.timelineReads().grow(node, sub.chat, drawn.rows.front().id, missing);
      // The growth mark is already used up, so the retry after this failure reads the whole
      // window.
      if (!page.ok()) return pusher_.viewReadFailed(page.error(), sub);
      // The read can succeed and still hold no page; then control falls through to the whole
      // window below.
      if (*page) {
        filesByID files;
        // Without the chat's files the attachments keep what the items say.
        if (auto listed = srv_.timelineReads().files(node, sub.chat); listed.ok()) {
          for (FileItem& f : *listed) files.emplace(f.ID, std::move(f));
        }
        patchChoice c = growthPatch(sub, drawn, **page, node.ChatMode(sub.chat), files);
        // The widened drawing becomes the base for the next patch; keeping the old one would make
        // later patches start from rows the client no longer has alone.
        book_.rememberDrawn(sub.tag, std::move(c.remember));
        if (c.frame) write(*c.frame);
        return 0;
      }
    }
  }
  // The pusher's clock, the same one that paces the draws, so the parts logged below add up on one
  // time line.
  const auto now = [this] { return pusher_.clock().now(); };
  const pushClock::time_point start = now();
  auto window = srv_.timelineReads().window(node, sub.chat, sub.limit, sub.around, sub.aroundTS);
  if (!window.ok()) return pusher_.viewReadFailed(window.error(), sub);
  const pushClock::time_point windowRead = now();
  filesByID files;
  // Without the chat's files the attachments keep what the items say.
  if (auto listed = srv_.timelineReads().files(node, sub.chat); listed.ok()) {
    for (FileItem& f : *listed) files.emplace(f.ID, std::move(f));
  }
  // Taken whether or not the files could be read, so a failed read still counts towards its own
  // part.
  const pushClock::time_point filesRead = now();
  // The chat's mode is the same for every row of one build.
  const std::string mode = node.ChatMode(sub.chat);
  std::vector<json::Value> rows;
  rows.reserve(window->Items.size());
  for (const TimelineItem& item : window->Items) rows.push_back(timelineRow(mode, files, item));
  const pushClock::time_point assembled = now();
  // Covers reading and assembly but not the writing, which follows. A slow timeline is therefore
  // logged twice: here by parts, and in pushView as a whole.
  if (assembled - start > slowSnapshot()) {
    log::Info("rerave: лента собиралась долго — по частям",
              {{"chat", sub.chat},
               {"строк", static_cast<int64_t>(rows.size())},
               {"вложений", static_cast<int64_t>(files.size())},
               {"предел", sub.limit},
               {"вокруг", sub.around},
               {"метка", sub.tag},
               {"окно_мс", milliseconds(windowRead - start)},
               {"опись_мс", milliseconds(filesRead - windowRead)},
               {"сборка_мс", milliseconds(assembled - filesRead)}});
  }
  // Stays empty when the watch named no window, so that an absent value is not mistaken for a
  // window of 0.
  std::optional<int64_t> win;
  if (sub.hasWin) win = sub.win;
  return writeView(timelineState(std::move(rows), *window, win), sub);
}

// ---- What the timeline reads ----

const Error errChatFilesNotBuilt = Error::New("узел: файлы чата в этой сборке ещё не ведутся");

Result<TimelineWindowView> timelineSteps::window(engine::Node& node, const std::string& chat,
                                                 int64_t limit, const std::string& around,
                                                 int64_t aroundTS) {
  // The watch keeps limit at 1 or more; the engine counts in int, and no
  // chat holds more items than that.
  const int rows = static_cast<int>(std::min<int64_t>(limit, std::numeric_limits<int>::max()));
  return node.TimelineWindow(chat, rows, around, aroundTS, "");
}

Result<std::vector<FileItem>> timelineSteps::files(engine::Node& node, const std::string& chat) {
  return node.ports().files->Files(chat);
}

Result<std::optional<TimelineWindowView>> timelineSteps::grow(engine::Node& node,
                                                              const std::string& chat,
                                                              const std::string& border,
                                                              int64_t count) {
  // Clamped before the cast, as in window: a count of 3000000000 becomes 2147483647, where a bare
  // cast to int would not keep the value.
  const int rows = static_cast<int>(std::min<int64_t>(count, std::numeric_limits<int>::max()));
  return node.TimelineGrow(chat, border, rows);
}

}  // namespace vox::rerave
