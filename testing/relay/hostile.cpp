/*
 * Builds a list of JSON frames as raw strings, each paired with a type label, and sends none of
 * them itself. The text is joined by hand, so ids and chat names go in without JSON escaping and
 * must not need it. The caller's chats supply both the slug for invented chats and the targets of
 * the forged envelopes, while constants from the header set the sizes and counts.
 */
#include "testing/relay/hostile.h"

#include <limits>

namespace vox::standin {

namespace {

// extra is spliced in just before the closing brace, so it has to bring its own leading comma.
std::string dataFrame(const std::string& id, const std::string& chat, int64_t ts,
                      const std::string& extra = "") {
  return R"({"v":3,"id":")" + id + R"(","c":")" + chat + R"(","ts":)" + std::to_string(ts) +
         R"(,"e":"AAAA")" + extra + "}";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> HostileFrames(const std::vector<std::string>& chats,
                                                               int64_t nowMicros) {
  std::vector<std::pair<std::string, std::string>> out;
  // Takes the text before the colon from the first chat that has some: {":x", "team:room"} gives
  // "team".
  const std::string slug = [&]() -> std::string {
    for (const auto& c : chats) {
      if (auto colon = c.find(':'); colon != std::string::npos && colon > 0) {
        return c.substr(0, colon);
      }
    }
    return "default";
  }();
  const std::string prefix = kHostileIDPrefix;

  // Value-dense: a few bytes per value, tens of bytes per parsed value.
  {
    std::string f = R"({"type":"pong","payload":{"t1":1,"on":[1)";
    // The loop overshoots by one byte at most and the ending adds three, so 16 spare bytes avoid a
    // regrowth.
    f.reserve(static_cast<size_t>(kHostileDenseBytes) + 16);
    while (static_cast<int64_t>(f.size()) < kHostileDenseBytes) f += ",1";
    f += "]}}";
    out.emplace_back(std::move(f), "pong");
  }
  // Deeply nested, in a chat of the node's.
  for (const auto& chat : chats) {
    std::string deep(kHostileNesting, '[');
    deep += std::string(kHostileNesting, ']');
    out.emplace_back(dataFrame(prefix + "deep", chat, nowMicros, R"(,"x":)" + deep), "data");
    // One such frame is enough; with no chats the loop body is skipped and the frame is left out.
    break;
  }
  for (int i = 0; i < kHostileStrayChats; ++i) {
    const std::string n = std::to_string(i);
    out.emplace_back(dataFrame(prefix + "stray-" + n, slug + ":" + prefix + n, nowMicros), "data");
  }
  for (int i = 0; i < kHostileRefusals; ++i) {
    out.emplace_back(R"({"type":"error","payload":{"code":"pool_auth_required","message":"hostile","chatId":")" +
                         slug + ":" + prefix + "refused-" + std::to_string(i) + R"("}})",
                     "error");
  }
  for (int i = 0; i < kHostileAuthFrames; ++i) {
    out.emplace_back(R"({"type":"pool_challenge","payload":{"challenges":{"hostile":"c"}}})",
                     "pool_challenge");
    out.emplace_back(R"({"type":"pool_authorized","payload":{"results":{"hostile":true}}})",
                     "pool_authorized");
  }
  for (int i = 0; i < kHostileKnockTerms; ++i) {
    out.emplace_back(R"({"type":"knock_terms","payload":{"chatId":")" + prefix + "box-" +
                         std::to_string(i) +
                         R"(","epoch":1,"difficulty":1,"epochEndsAt":4102444800000,"epochSeconds":600}})",
                     "knock_terms");
  }
  out.emplace_back(R"({"type":"ice_servers","payload":{"servers":[{"urls":["stun:hostile"]}],"ttl":)" +
                       std::to_string(std::numeric_limits<int64_t>::max()) + "}}",
                   "ice_servers");
  for (const auto& chat : chats) {
    for (int i = 0; i < kHostileForgedPerChat; ++i) {
      // The counter restarts for each chat, so the chat is part of the id to keep ids apart, as in
      // "hostile-forged-0-team:room".
      out.emplace_back(dataFrame(prefix + "forged-" + std::to_string(i) + "-" + chat, chat, nowMicros),
                       "data");
    }
  }
  // Past the read limit: a JSON string of that many bytes.
  {
    std::string f = "\"";
    f.append(static_cast<size_t>(kHostileOversizeBytes), 'A');
    f += "\"";
    // A bare string has no "type" member, hence the empty label.
    out.emplace_back(std::move(f), "");
  }
  return out;
}

}  // namespace vox::standin
