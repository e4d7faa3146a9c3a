/*
 * Turns what was typed for a chat into a chat id, or into a refusal listing what the node has
 * instead. chatRowsOf flattens a snapshot frame into rows, and chatFor picks the rule by verb:
 * sendChat accepts an id alone, while resolveChat also accepts one exact title. Both test the id
 * first, then titles and past names, and fall back on closest for suggestions. Matching uses
 * EqualFold and FoldText; lowerText serves only to rank suggestions here, so its simpler case
 * table cannot change which chat is chosen. No state is kept, so an answer is as fresh as the list
 * passed in.
 */
#include "chats.h"

#include <algorithm>
#include <set>

#include "agentclient/views.h"
#include "base/casefold.h"
#include "base/format.h"
#include "base/utf8.h"
#include "json_text.h"

namespace vox::agent {

// A const at namespace scope would be private to this source; the extern declarations in the
// header give these external linkage, so the include must stay above them.
const Error ErrChatNotNamed = Error::New("chat not named");
const Error ErrChatByName = Error::New("sending verb addressed a chat by name");
const Error ErrChatNameAmbiguous = Error::New("chat name matches several chats");
const Error ErrNoSuchChat = Error::New("no such chat");
const Error ErrNoAddressingRule = Error::New("verb has no chat addressing rule");

namespace {

// The two sets must stay disjoint: chatFor tests this one first, so a verb in both would lose
// title lookup. std::less<> lets count take a string_view without building a string.
const std::set<std::string, std::less<>> kSendingVerbs = {"say", "send-file", "read"};
const std::set<std::string, std::less<>> kResolvingVerbs = {"watch", "fetch"};

char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r == 0x178) return 0xFF;  // Ÿ pairs with Latin-1's ÿ, not with its neighbour
  // The excluded code points have no lower-case partner one step up: 0x130 pairs with plain i, and
  // the other four are not capitals.
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 &&
      r != 0x17F) {
    // Latin Extended-A pairs upper/lower, the parity flips at 0x139..0x148 and 0x179..0x17E.
    const bool oddUpper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    // 0x100 is even and becomes 0x101; 0x139 is odd and becomes 0x13A; at 0x14A capitals are even
    // again.
    if (oddUpper ? (r % 2 == 1) : (r % 2 == 0)) return r + 1;
    return r;
  }
  // 0x3A2 is an unassigned gap; adding 32 would turn it into final sigma, 0x3C2.
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  // This row sits 80 below its small letters, not 32: Ё is 0x401 and ё is 0x451.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  return r;
}

std::vector<char32_t> runesOf(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    out.push_back(d.rune);
    // A zero width still advances one byte, otherwise the loop would never end.
    i += (d.width == 0 ? 1 : d.width);
  }
  return out;
}

// Takes its own copy, so the caller's list keeps its order. Ids compare as strings: c10 sorts
// before c2.
std::vector<chatRow> inIDOrder(std::vector<chatRow> chats) {
  std::stable_sort(chats.begin(), chats.end(),
                   [](const chatRow& a, const chatRow& b) { return a.ID < b.ID; });
  return chats;
}

std::string listed(const std::vector<chatRow>& chats) {
  // This wording completes "closest: ..." in the refusals, since closest returns nothing just when
  // the list is empty.
  if (chats.empty()) return "the node has no chats";
  std::string out;
  for (const chatRow& c : chats) {
    if (!out.empty()) out += ", ";
    out += Sprintf("%s %q", c.ID, c.Title);
  }
  return out;
}

std::string formerNote(const std::vector<chatRow>& chats) {
  std::string out;
  for (const chatRow& c : chats) {
    if (!out.empty()) out += ", ";
    // Starts without an article because the refusals write "is an" before it, while chatFor
    // appends it after a semicolon.
    out += Sprintf("earlier name of chat %s %q", c.ID, c.Title);
  }
  return out;
}

struct titleMatches {
  std::vector<chatRow> exact, partial;
};

// A part of a title is found with the same folding that compares whole
// titles, so "ΓΟΣ" is inside "λόγος" as "ΛΌΓΟΣ" equals it.
titleMatches byTitle(const std::vector<chatRow>& list, std::string_view name) {
  titleMatches m;
  // An empty name would fold to an empty string, which is found in every title; both callers
  // refuse a blank argument before coming here.
  const std::string folded = FoldText(name);
  for (const chatRow& c : list) {
    if (EqualFold(c.Title, name)) {
      m.exact.push_back(c);
    } else if (!c.Title.empty() && FoldText(c.Title).find(folded) != std::string::npos) {
      m.partial.push_back(c);
    }
  }
  return m;
}

std::vector<chatRow> formerHolders(const std::vector<chatRow>& list, std::string_view name,
                                   const std::string* exceptID) {
  const std::string_view trimmed = TrimSpace(name);
  std::vector<chatRow> out;
  for (const chatRow& c : list) {
    // Lets chatFor leave out the chat it has just resolved, which may itself have borne the same
    // name before.
    if (exceptID != nullptr && c.ID == *exceptID) continue;
    for (const std::string& past : c.PastNames) {
      if (EqualFold(past, trimmed)) {
        out.push_back(c);
        // One matching past name is enough; going on could list the same chat twice.
        break;
      }
    }
  }
  return inIDOrder(std::move(out));
}

// Compares bytes exactly, without case folding. The pointer refers into the list and lives no
// longer than it.
const chatRow* byID(const std::vector<chatRow>& list, std::string_view id) {
  for (const chatRow& c : list) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : runesOf(s)) AppendRune(&out, lowerRune(r));
  return out;
}

size_t editDistance(std::string_view a, std::string_view b) {
  const std::vector<char32_t> ra = runesOf(a), rb = runesOf(b);
  std::vector<size_t> prev(rb.size() + 1), cur(rb.size() + 1);
  // Row zero: turning an empty text into the first j runes of b takes j insertions.
  for (size_t j = 0; j <= rb.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= ra.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= rb.size(); ++j) {
      const size_t sub = prev[j - 1] + (ra[i - 1] == rb[j - 1] ? 0 : 1);
      // The three candidates are deleting a rune of a, inserting one of b, and substituting or
      // keeping. For "ab" against "b" the rows run 0 1, then 1 1, then 2 1, giving 1.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  // The swap left the last finished row in prev. With an empty a the loop never ran and row zero
  // gives the length of b.
  return prev[rb.size()];
}

std::vector<chatRow> closest(const std::vector<chatRow>& list, std::string_view name) {
  const std::string lowName = lowerText(name);
  std::vector<std::pair<size_t, chatRow>> scored;
  for (const chatRow& c : list) {
    size_t d = editDistance(lowName, lowerText(c.ID));
    // An untitled chat is scored by its id alone. An empty title would score the length of the
    // name, so for a short name it could outrank real near matches.
    if (!c.Title.empty()) d = std::min(d, editDistance(lowName, lowerText(c.Title)));
    scored.emplace_back(d, c);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.ID < b.second.ID;
  });
  std::vector<chatRow> out;
  for (size_t i = 0; i < scored.size() && i < 5; ++i) out.push_back(scored[i].second);
  return out;
}

Result<std::vector<chatRow>> chatRowsOf(const json::Value& frame) {
  const json::Value* state = frame.Find("state");
  if (state == nullptr || !state->IsObject()) return Error::New("the node gave no chat list");
  std::vector<chatRow> rows;
  const json::Value* chats = state->Find("chats");
  // A state without a chat array counts as an empty list, unlike a missing state, which is an
  // error above.
  if (chats == nullptr || !chats->IsArray()) return rows;
  for (const json::Value& e : chats->array()) {
    if (!e.IsObject()) continue;
    chatRow r;
    r.ID = textOf(e.Find("id"));
    r.Title = textOf(e.Find("title"));
    if (const json::Value* past = e.Find("pastNames"); past != nullptr && past->IsArray()) {
      for (const json::Value& p : past->array()) {
        if (p.IsString() && !p.str().empty()) r.PastNames.push_back(p.str());
      }
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<std::vector<chatRow>> chatsOf(agentclient::client& link) {
  agentclient::viewRequest req;
  req.view = "chats";
  auto frame = agentclient::Snapshot(link, req);
  if (!frame.ok()) return frame.error();
  return chatRowsOf(*frame);
}

Result<std::string> sendChat(std::string_view verb, const std::vector<chatRow>& list,
                             std::string_view argument) {
  const std::string arg(TrimSpace(argument));
  if (arg.empty()) return agentclient::namedError(ErrChatNotNamed, "chat not named");
  // The id goes before any title, so a chat retitled to another chat's id cannot capture that id.
  if (byID(list, arg) != nullptr) return arg;
  titleMatches m = byTitle(list, arg);
  // Partial matches count only when no title matches whole. Either way the result just feeds a
  // refusal: even a single match is never turned into an id.
  const std::vector<chatRow> named = inIDOrder(m.exact.empty() ? m.partial : m.exact);
  if (named.size() == 1) {
    return agentclient::namedError(
        ErrChatByName,
        Sprintf("%s takes a chat id, not a name — a name can be taken by renaming any chat: "
                "%q is chat %s; pass the id",
                verb, arg, listed(named)));
  }
  if (named.size() > 1) {
    return agentclient::namedError(
        ErrChatByName,
        Sprintf("%s takes a chat id, not a name — a name can be taken by renaming any chat: "
                "%q names %d chats: %s; pass the id of the one you mean",
                verb, arg, static_cast<int64_t>(named.size()), listed(named)));
  }
  // Reached only when no present title holds the name, so a past holder is never offered in place
  // of a current one.
  if (auto holders = formerHolders(list, arg, nullptr); !holders.empty()) {
    return agentclient::namedError(
        ErrNoSuchChat, Sprintf("%s: no chat with id %q; %q is an %s — %s takes a chat id, a past "
                               "name is never followed",
                               verb, arg, arg, formerNote(holders), verb));
  }
  return agentclient::namedError(
      ErrNoSuchChat,
      Sprintf("%s: no chat with id %q; closest: %s — %s takes a chat id (vox-agent chats lists "
              "them)",
              verb, arg, listed(closest(list, arg)), verb));
}

Result<std::string> resolveChat(const std::vector<chatRow>& list, std::string_view argument) {
  const std::string arg(TrimSpace(argument));
  if (arg.empty()) return agentclient::namedError(ErrChatNotNamed, "chat not named");
  if (byID(list, arg) != nullptr) return arg;
  titleMatches m = byTitle(list, arg);
  if (m.exact.size() == 1) return m.exact[0].ID;
  if (m.exact.size() > 1) {
    return agentclient::namedError(
        ErrChatNameAmbiguous,
        Sprintf("name %q matches several chats: %s — pass the id of the one you mean", arg,
                listed(inIDOrder(m.exact))));
  }
  // Past names come before partial titles here, while sendChat reports partial titles first.
  if (auto holders = formerHolders(list, arg, nullptr); !holders.empty()) {
    return agentclient::namedError(
        ErrNoSuchChat, Sprintf("the node has no chat named %q now; it is an %s — pass the id if "
                               "that is the chat you mean",
                               arg, formerNote(holders)));
  }
  // A lone partial match is refused too: "notes" lies within "Team notes" alone, yet the whole
  // name or the id is asked for.
  if (!m.partial.empty()) {
    return agentclient::namedError(
        ErrNoSuchChat, Sprintf("the node has no chat named exactly %q; names containing it: %s — "
                               "pass the whole name or, better, the id",
                               arg, listed(inIDOrder(m.partial))));
  }
  return agentclient::namedError(
      ErrNoSuchChat, Sprintf("the node has no chat named %q; closest: %s (vox-agent chats lists "
                             "them all)",
                             arg, listed(closest(list, arg))));
}

Result<chatChoice> chatFor(std::string_view verb, const std::vector<chatRow>& list,
                           std::string_view argument) {
  if (kSendingVerbs.count(verb) != 0) {
    auto id = sendChat(verb, list, argument);
    if (!id.ok()) return id.error();
    return chatChoice{*id, ""};
  }
  if (kResolvingVerbs.count(verb) != 0) {
    auto id = resolveChat(list, argument);
    if (!id.ok()) return id.error();
    const std::string arg(TrimSpace(argument));
    chatChoice c{*id, ""};
    // resolveChat hands back the trimmed argument itself when it is an id, so equality means no
    // name was involved and no warning is due.
    if (arg == *id) return c;
    c.note = Sprintf("chat %q is %s — automation should pass the id: a name can be taken by "
                     "renaming any chat",
                     arg, *id);
    // The name resolved to its present holder; chats that bore it earlier are added to the note,
    // as the person may have meant one of those.
    if (auto holders = formerHolders(list, argument, &c.id); !holders.empty()) {
      c.note += "; " + formerNote(holders);
    }
    return c;
  }
  // A new verb that addresses chats must be put in one of the two sets; until then it is refused,
  // even with a valid id.
  return agentclient::namedError(ErrNoAddressingRule,
                                 Sprintf("%s: no chat addressing rule for this verb", verb));
}

}  // namespace vox::agent
