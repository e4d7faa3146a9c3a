// Drawing the model. Every text from the node is made terminal-safe before
// it is measured: ncurses would draw ESC as "^[" two columns wide and move
// the cursor on a carriage return, breaking the width counts. Tabs become
// spaces for the same reason.
#include <algorithm>

#include "base/format.h"
#include "model.h"
#include "termclient/terminal_safe.h"

namespace vox::chat {

namespace {

constexpr std::string_view kDefaultStatus = "Tab — панели · Enter — открыть/отправить · /help";
constexpr std::string_view kRawHint = "r — вернуть окно · c — скопировать · Esc — закрыть";
constexpr std::string_view kOverlayHint =
    "c — скопировать · r — голый текст для выделения мышью · Esc — закрыть";

std::string multiLine(std::string_view s) {
  std::string out = termclient::terminalSafe(s);
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

using termclient::oneLine;

// Rows start at the pane's edge and every further line of a row, wrapped
// or the text's own, this far in: a member's line feed cannot start a line
// that passes for another member's row.
constexpr int kRowIndent = 2;
constexpr std::string_view kIndent = "  ";

block rowLines(const line& text, int w) {
  if (w <= kRowIndent) return wrapStyled(text, w);
  block out = wrapStyled(text, w - kRowIndent);
  for (size_t i = 0; i < out.size(); ++i) {
    if (i == 0) {
      out[i].push_back({std::string(kIndent), style::kNone});
    } else {
      out[i].insert(out[i].begin(), span{std::string(kIndent), style::kNone});
    }
  }
  return out;
}

std::vector<std::string> plainRowLines(const std::string& text, int w) {
  if (w <= kRowIndent) return wrapLines(text, w);
  std::vector<std::string> out = wrapLines(text, w - kRowIndent);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = i == 0 ? out[i] + std::string(kIndent) : std::string(kIndent) + out[i];
  }
  return out;
}

std::string callMark(const message& m) { return m.missed ? "×" : "◦"; }

void append(block* to, const block& from) { to->insert(to->end(), from.begin(), from.end()); }

// At most height lines (the newest kept, as a terminal scrolls), each fit
// to the width.
block clip(block b, int width, int height) {
  if (static_cast<int>(b.size()) > height) {
    b.erase(b.begin(), b.end() - height);
  }
  for (line& l : b) l = fit(l, width);
  return b;
}

}  // namespace

int sidebarWidth(int width) { return width >= kMinWidth ? 28 : std::max(width / 3, 12); }
int timelineWidth(int width) { return std::max(width - sidebarWidth(width) - 2, 20); }
// One line less than the panes' heights leave, so that the status line
// fits under them on the screen.
int timelineHeight(int height) { return std::max(height - 7, 3); }

block model::View() const {
  if (quitting) return {};
  if (width < kMinWidth || height < kMinHeight) {
    // Said whole: wrapped when the line is too narrow for it, and as the
    // size alone when even that does not fit.
    const std::string need = Sprintf("окно слишком мало: нужно хотя бы %d×%d", kMinWidth, kMinHeight);
    if (displayWidth(need) <= width) return {{{need, style::kNone}}};
    std::vector<std::string> wrapped = wrapLines(need, width);
    if (static_cast<int>(wrapped.size()) > height) wrapped = {Sprintf("%d×%d", kMinWidth, kMinHeight)};
    block out;
    for (std::string& l : wrapped) out.push_back({{std::move(l), style::kNone}});
    return out;
  }
  if (over) return clip(renderOverlay(), width, height);
  block right = renderTimeline();
  append(&right, renderInput());
  block screen = joinSideBySide(renderSidebar(), right);
  screen.push_back(statusLine());
  return clip(std::move(screen), width, height);
}

line model::statusLine() const {
  if (status.empty()) return {{std::string(kDefaultStatus), style::kStatus}};
  return {{truncate(oneLine(status), static_cast<size_t>(std::max(width - 1, 10))),
           style::kStatus}};
}

block model::renderSidebar() const {
  const int sw = sidebarWidth(width);
  const int inner = timelineHeight(height) + 4;
  const bool listFocused = focus == panel::kChats;
  block content{{{"Чаты", style::kTitle}}, {}};
  if (chats.empty()) {
    append(&content, textBlock("пока пусто\n\n/create Название\n/join ссылка", style::kDim));
  }
  // Rows past the pane's height scroll so that the cursor row stays shown.
  const size_t room = static_cast<size_t>(std::max(inner - 2, 1));
  size_t first = 0;
  if (chats.size() > room && chatCursor >= room) first = chatCursor - room + 1;
  const size_t previewWidth = static_cast<size_t>((sw - 2) / 3);
  for (size_t i = first; i < chats.size() && i < first + room; ++i) {
    const chatItem& c = chats[i];
    const bool cursorRow = listFocused && i == chatCursor;
    const bool open = !openChat.empty() && c.id == openChat;
    const style rowStyle = cursorRow ? style::kCursor : open ? style::kTitle : style::kNone;
    line row{{(c.pinned ? "^ " : "") + oneLine(c.title), rowStyle}};
    if (!c.preview.empty() && previewWidth >= 8) {
      row.push_back({"  ", rowStyle});
      row.push_back({truncate(oneLine(c.preview), previewWidth), style::kDim});
    }
    // The badge is the list's only unread signal: its columns and the
    // marker's are set aside before the title and preview are cut, by
    // columns, since a wide character takes two.
    const span marker{open ? "● " : cursorRow ? "▸ " : "  ", rowStyle};
    const span badge{c.unread > 0 ? Sprintf(" +%d", c.unread) : "", style::kUnread};
    const int room = sw - 2 - displayWidth(marker.text) - displayWidth(badge.text);
    row = truncateColumns(row, std::max(room, 1));
    if (!badge.text.empty()) row.push_back(badge);
    row.insert(row.begin(), marker);
    content.push_back(std::move(row));
  }
  return frame(content, sw - 2, inner, listFocused ? style::kFocusBorder : style::kBorder);
}

block model::renderTimeline() const {
  const int inner = timelineWidth(width) - 2;
  const int page = timelineHeight(height);
  const block lines = timelineLines(inner);
  const int count = static_cast<int>(lines.size());
  const int end = count - scroll;
  block body;
  if (end > 0) {
    const int begin = std::max(0, end - page);
    for (int i = 0; i < page - (end - begin); ++i) body.push_back({});
    body.insert(body.end(), lines.begin() + begin, lines.begin() + end);
  } else {
    body.resize(static_cast<size_t>(page));
  }
  line heading{{truncate(openChat.empty() ? "чат не выбран" : oneLine(openTitle),
                         static_cast<size_t>(std::max(inner, 1))),
                style::kTitle}};
  if (scroll >= 1) heading.push_back({Sprintf("  ↑ %d", scroll), style::kDim});
  block content{heading};
  append(&content, body);
  return frame(content, inner, 1 + page,
               focus == panel::kTimeline ? style::kFocusBorder : style::kBorder);
}

std::optional<model::inputArea> model::inputSpot() const {
  if (quitting || over || width < kMinWidth || height < kMinHeight) return std::nullopt;
  // Below the timeline's frame (its top, heading, page and bottom) and the
  // input frame's top; right of the chat list and the input frame's edge.
  const int inner = timelineWidth(width) - 2;
  return inputArea{timelineHeight(height) + 4, sidebarWidth(width) + 1, fit(input.render(), inner)};
}

block model::renderInput() const {
  return frame({input.render()}, timelineWidth(width) - 2, 1,
               focus == panel::kInput ? style::kFocusBorder : style::kBorder);
}

block model::timelineLines(int w) const {
  block out;
  for (const message& m : messages) {
    if (m.wrappedWidth != w) {
      m.wrapped = rowLines(styledRow(m), w);
      m.wrappedWidth = w;
    }
    append(&out, m.wrapped);
  }
  return out;
}

line model::styledRow(const message& m) {
  line text;
  if (m.kind == "call") {
    text.push_back({callMark(m) + " " + multiLine(shownText(m.text)), style::kEvent});
  } else if (m.kind == "system") {
    text.push_back({"— " + multiLine(shownText(m.text)), style::kEvent});
  } else {
    // Two members showing one name: the DID tail, in another style than
    // the name, which no name can take.
    if (m.tail.empty()) {
      text.push_back({(m.author.empty() ? "?" : oneLine(m.author)) + ":", style::kAuthor});
    } else {
      text.push_back({m.author.empty() ? "?" : oneLine(m.author), style::kAuthor});
      text.push_back({" " + m.tail, style::kDim});
      text.push_back({":", style::kAuthor});
    }
    text.push_back({" " + multiLine(shownText(m.text)), style::kNone});
    if (!m.status.empty()) text.push_back({" · " + oneLine(m.status), style::kDim});
  }
  return text;
}

std::vector<std::string> model::timelinePlainLines(int w) const {
  std::vector<std::string> out;
  for (const message& m : messages) {
    std::string text;
    if (m.kind == "call") {
      text = callMark(m) + " " + multiLine(m.text);
    } else if (m.kind == "system") {
      text = "— " + multiLine(m.text);
    } else {
      text = (m.author.empty() ? "?" : oneLine(m.author)) + (m.tail.empty() ? "" : " " + m.tail) +
             ": " + multiLine(m.text);
      if (!m.status.empty()) text += " · " + oneLine(m.status);
    }
    for (std::string& l : plainRowLines(text, w)) out.push_back(std::move(l));
  }
  return out;
}

int model::maxScroll() const {
  const int n = static_cast<int>(timelineLines(timelineWidth(width) - 2).size());
  return std::max(n - timelineHeight(height), 0);
}

block model::renderOverlay() const {
  const int boxW = std::clamp(width - 8, 24, 96);
  const int lineW = over->raw ? std::max(width - 1, 20) : boxW - 4;
  std::vector<std::string> lines;
  for (const line& l : textBlock(multiLine(over->body))) {
    const std::string text = plainText(l);
    if (text.empty()) {
      lines.emplace_back();
      continue;
    }
    for (std::string& piece : chunkString(text, static_cast<size_t>(lineW))) {
      lines.push_back(std::move(piece));
    }
  }
  // As many lines as the screen holds around the text's own (the hint,
  // the title and the frame), scrolled from the end.
  const int room = std::max(height - (over->raw ? 2 : 6), 1);
  const int n = static_cast<int>(lines.size());
  if (n > room) {
    over->scroll = std::min(over->scroll, n - room);
    const int from = n - room - over->scroll;
    lines = std::vector<std::string>(lines.begin() + from, lines.begin() + from + room);
  } else {
    over->scroll = 0;
  }
  if (over->raw) {
    block out;
    for (const std::string& l : lines) out.push_back({{l, style::kNone}});
    out.push_back({});
    out.push_back({{std::string(kRawHint), style::kDim}});
    return out;
  }
  // Two columns of padding on either side inside the frame.
  block content;
  auto add = [&](const line& l) {
    for (line& w : wrapStyled(l, boxW - 4)) {
      w.insert(w.begin(), span{"  ", style::kNone});
      content.push_back(std::move(w));
    }
  };
  add({{oneLine(over->title), style::kTitle}});
  content.push_back({});
  for (const std::string& l : lines) add({{l, style::kNone}});
  content.push_back({});
  add({{over->hint.empty() ? std::string(kOverlayHint) : oneLine(over->hint), style::kDim}});
  return place(frame(content, boxW, 0, style::kFocusBorder), width, height);
}

}  // namespace vox::chat
