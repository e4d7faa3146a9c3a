// Publishing the node's own events: every authored event takes one path
// (publishAt): classify, check the node may write into the chat, gather keys
// and recipients, build and sign, run the envelope through the node's own
// pipeline, announce the change and hand it to the transport; then the
// keeper's vault forward and the follow-up of membership changes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/core/notices.h"
#include "engine/core/publish.h"
#include "engine/pipeline/keysource.h"
#include "engine/pipeline/pipeline.h"
#include "engine/ports/ports.h"
#include "protocol/build.h"
#include "storage/store.h"

namespace vox::engine {

// What publishing needs of the node. Called with no lock of the publisher
// held.
class publishHost {
 public:
  virtual ~publishHost() = default;
  virtual std::string Name() const = 0;
  // (current hot private key, current hot public key).
  virtual std::pair<std::string, std::string> hotKey() const = 0;
  // The pair whose public half is seatKey when the identity holds it, else
  // the current pair.
  virtual std::pair<std::string, std::string> hotKeyFor(const std::string& seatKey) const = 0;
  virtual bool knowsHotKey(const std::string& pub) const = 0;
  // The evaluated participation; a failed read is answered as such.
  virtual Result<std::string> verdictOf(const std::string& chat) = 0;
  virtual void afterMembershipChange(const std::string& chat, const std::string& type) = 0;
  virtual Result<std::string> holdSend(const std::string& chat, const std::string& text,
                                       const std::string& replyTo, const std::string& format,
                                       const std::string& quote) = 0;
  // Hands envelope JSON to the attached transport (nothing without one).
  virtual void publish(const std::string& chat, const std::string& envelopeJSON) = 0;
  // The attached transport's clock offset at ts, none without one.
  virtual std::optional<int64_t> relayOffset(int64_t ts) = 0;
};

struct publisherDeps {
  std::string did;
  storage::Store* store = nullptr;
  KeySource* keys = nullptr;
  Engine* engine = nullptr;
  notices* changes = nullptr;
  const NodePorts* ports = nullptr;
};

class publisher {
 public:
  publisher(publishHost& host, publisherDeps d) : host_(host), d_(std::move(d)) {}
  publisher(const publisher&) = delete;
  publisher& operator=(const publisher&) = delete;

  Result<Published> publishAt(const std::string& chat, const std::string& type,
                              const json::Value& fields, int64_t ts);
  Result<protocol::BuildParams> envelopeArgs(const std::string& chat, json::Value fields,
                                             int64_t ts);
  Error ingestAndPublish(const std::string& chat, const protocol::Envelope& env,
                         const std::string& type);
  // The relay clock for durable events (it answers no offset while no
  // transport is attached); none for ephemeral ones.
  protocol::ClockOffset* clockFor(const json::Value& fields);
  Result<std::vector<protocol::Recipient>> recipientsFor(const std::string& chat);
  Result<std::string> SendWith(const std::string& chat, const std::string& text,
                               const std::string& replyTo, const std::string& format,
                               const std::string& quote);
  Error EditMessage(const std::string& chat, const std::string& messageID,
                    const std::string& text, const std::string& format);
  Error DeleteMessage(const std::string& chat, const std::string& messageID);

  std::string ChatMode(const std::string& chat);
  std::string ChatForm(const std::string& chat);
  std::string ChatInviteMode(const std::string& chat);
  std::string sendMode(const std::string& chat);
  // The chats whose last own event was signed with a hot key other than the
  // identity's current one (their seat still names an earlier key).
  std::vector<std::string> ChatsSigningWithEarlierKey();

 private:
  // The attached transport as the clock offset source of own envelopes.
  class relayClock final : public protocol::ClockOffset {
   public:
    explicit relayClock(publishHost& h) : h_(h) {}
    std::optional<int64_t> OffsetFor(int64_t ts) override { return h_.relayOffset(ts); }

   private:
    publishHost& h_;
  };
  struct rightParams {
    bool member = false;
    bool seated = false;  // through an active seat, not as the seatless creator
    std::vector<std::string> roles;
  };

  Result<forwardItem> itemOf(const std::string& chat, const std::string& messageID);
  rightParams messageRightParams(const std::string& chat);

  publishHost& host_;
  const publisherDeps d_;
  relayClock clock_{host_};
  // Keeps the chats whose last own event was signed with a key that is not
  // the identity's current one, and says so when a chat joins or leaves.
  void noteSigningKey(const std::string& chat, const std::string& type, const std::string& pub);

  std::mutex sigLogMu_;  // guards sigLog_ and earlierKeyChats_ only
  std::set<std::string> sigLog_;
  // Bounded by the node's chats: a chat is added only by publishing in it.
  std::set<std::string> earlierKeyChats_;
};

}  // namespace vox::engine
