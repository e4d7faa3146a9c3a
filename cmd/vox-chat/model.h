// vox-chat's interface state: one model driven one event at a time by the
// terminal loop (keys, sizes, view states from the link, request
// outcomes). Update changes the model in place and answers the commands to
// run, each in a task of its own; a command may yield one further event.
// View draws the model as one screen of styled lines and is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "input.h"
#include "link.h"
#include "styled.h"

namespace vox::chat {

enum class panel { kChats = 0, kTimeline = 1, kInput = 2 };

struct chatItem {
  std::string id, title, preview;
  int64_t unread = 0;
  bool pinned = false;
};

struct message {
  std::string kind = "text";
  std::string id, author, status;
  // The author's DID, and its tail when another member shows the same
  // name (empty otherwise), shown beside the name.
  std::string authorID, tail;
  std::string text;  // whole: the timeline shortens it, the full text does not
  int64_t pos = 0;
  bool missed = false;

  // The row's timeline lines at one width, made once: neither a key nor
  // the next push of an unchanged row wraps its text again.
  mutable int wrappedWidth = -1;
  mutable block wrapped;
  bool sameRow(const message& o) const {
    return pos == o.pos && missed == o.missed && kind == o.kind && author == o.author &&
           tail == o.tail &&
           status == o.status && text == o.text;
  }
};

struct overlay {
  std::string title, body, hint;
  bool raw = false;
  // Lines the text is scrolled up from its end: a text longer than the
  // screen shows its last screenful first (the newest rows of a chat), and
  // the arrow, page and Home/End keys move through the rest.
  mutable int scroll = 0;  // kept within the text by the drawing
};

// Where the overlay's text is copied to.
class clipboardWriter {
 public:
  virtual ~clipboardWriter() = default;
  virtual Error write(std::string_view text) = 0;
};

struct sizeMsg {
  int width = 0, height = 0;
};
// The outcome of a request ("watch:<view>" for a failed watch).
struct cmdResultMsg {
  std::string cmd;
  json::Value result;  // null when the answer had none
  Error err;
};
// The input field's cursor blink tick.
struct blinkMsg {};

using msg = std::variant<key, sizeMsg, viewMsg, disconnectedMsg, cmdResultMsg, blinkMsg>;
// A command runs in a task and may yield one event.
using command = std::function<std::optional<msg>()>;
using commands = std::vector<command>;

// The status a lost link leaves; the program prints it once the screen is
// closed.
inline constexpr std::string_view kLostLink =
    "связь с узлом потеряна — запусти его и открой клиент заново";
// Rows asked of the timeline view for the open chat.
inline constexpr int kTimelineLimit = 200;
// Rows kept of one view state, whatever the node sends: every redraw wraps
// the whole timeline anew, so a state far over what was asked must not
// make each key press slow. The newest timeline rows and the first chats
// are kept.
inline constexpr size_t kMaxTimelineRows = 1000;
// Characters of one row's text that the timeline pane shows; past them a
// mark says how many more there are. A member's megabytes of text would
// otherwise be wrapped into thousands of lines nobody scrolls through. The
// full text (Ctrl+F) and its copy have the whole.
inline constexpr size_t kRowTextLimit = 4096;
// A row's text as the timeline pane shows it: cut to kRowTextLimit
// characters, with the mark of the rest.
std::string shownText(std::string_view text);
inline constexpr size_t kMaxChatRows = 5000;

// Pane sizes from the terminal's width and height.
int sidebarWidth(int width);
int timelineWidth(int width);
int timelineHeight(int height);
inline constexpr int kMinWidth = 60;
inline constexpr int kMinHeight = 12;

class model {
 public:
  explicit model(std::shared_ptr<facade> node, std::shared_ptr<clipboardWriter> clipboard);

  commands Init();
  commands Update(const msg& m);
  // The whole screen: at most height lines of width columns.
  block View() const;

  // Drawing parts, also read by Update.
  block renderSidebar() const;
  block renderTimeline() const;
  block renderInput() const;
  block renderOverlay() const;
  block timelineLines(int width) const;
  std::vector<std::string> timelinePlainLines(int width) const;
  int maxScroll() const;
  line statusLine() const;
  // Where the input field's line stands on the screen, for repainting the
  // cursor alone; none when the field is not drawn.
  struct inputArea {
    int row = 0, col = 0;
    line text;  // the field's line fit to its width
  };
  std::optional<inputArea> inputSpot() const;

  // The state, read by tests and the view.
  std::shared_ptr<facade> node;
  int width = 0, height = 0;
  panel focus = panel::kInput;
  std::vector<chatItem> chats;
  size_t chatCursor = 0;
  std::string openChat, openTitle;
  std::vector<message> messages;
  // The open chat's "members" state, for names two members show.
  json::Value members;
  int scroll = 0;
  std::map<std::string, int64_t> readSent;
  inputField input;
  std::string status;
  std::optional<overlay> over;
  std::shared_ptr<clipboardWriter> clipboard;
  bool quitting = false;

 private:
  // Sets every message's DID tail from the members and the rows' authors.
  void setTails();
  // One row as styled text before wrapping.
  static line styledRow(const message& m);
  commands onKey(const key& k);
  commands overlayKey(const key& k);
  commands timelineKey(const key& k);
  commands openCursorChat();
  commands openChatWatches(const std::string& id, const std::string& title);
  commands submit();
  commands slash(std::string_view line);
  commands outcome(const cmdResultMsg& r);
  commands markRead();
  void applyView(const viewMsg& v);
  void showFullText();
  void setFocus(panel p);
  void quit();
  command doCmd(std::string name, json::Value fields) const;
  command watchCmd(std::string view, json::Value fields) const;
};

// The profile window's text from a "self" object.
std::string profileBody(const json::Value& self);

}  // namespace vox::chat
