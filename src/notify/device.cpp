/*
 * Turns a stored device record into a Device and sends one notice to it by Web Push. DeviceOf is
 * lenient: missing or mistyped fields become empty values, not errors. SendMessage then refuses a
 * device that lacks what it needs, before any request is made, and otherwise encodes the notice
 * with MessagePayload and hands it to webpush::Send.
 */
#include "notify/notify.h"

namespace vox::notify {

namespace {

// A non-object, a missing key and a value of another type all give "", so callers need just one
// check.
std::string stringOf(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.IsObject() ? obj.Find(key) : nullptr;
  return v && v->IsString() ? v->str() : std::string();
}

}  // namespace

Device DeviceOf(std::string_view key, const json::Value& state) {
  constexpr std::string_view kPrefix = "device:";
  Device d;
  // "device:d1" gives "d1", while a key without the prefix is kept whole.
  d.ID = std::string(key.substr(0, kPrefix.size()) == kPrefix ? key.substr(kPrefix.size()) : key);
  d.Name = stringOf(state, "n");
  const json::Value* push = state.IsObject() ? state.Find("push") : nullptr;
  if (!push || !push->IsObject()) return d;
  Binding b{stringOf(*push, "s"), stringOf(*push, "a"), std::nullopt};
  // A binding needs both service and address; with either empty the device counts as having no
  // push at all.
  if (b.Service.empty() || b.Address.empty()) return d;
  if (const json::Value* wp = push->Find("wp"); wp && wp->IsObject()) {
    b.WebPush = WebPushKeys{stringOf(*wp, "p256dh"), stringOf(*wp, "auth"), stringOf(*wp, "vk"),
                            stringOf(*wp, "vp")};
  }
  d.Push = std::move(b);
  return d;
}

Result<std::string> MessagePayload(const Notice& n) {
  json::Object o;
  // Any kind other than "reaction" goes out as "msg".
  o.emplace_back("t", n.Kind == kKindReaction ? kKindReaction : kKindMessage);
  o.emplace_back("c", n.ChatID);
  o.emplace_back("ts", n.TS);
  return json::Marshal(json::Value(std::move(o)));
}

webpush::Outcome SendMessage(const Context& ctx, const httpclient::Options& client,
                             const Device& device, const Notice& n, const std::string& subject) {
  webpush::Outcome out;
  if (subject.empty()) {
    out.err = Error::New("веб-пуши выключены: не назван адрес приложения (sub)");
    return out;
  }
  if (!device.Push) {
    out.err = Errorf("устройство %s пушей не принимает", device.ID);
    return out;
  }
  if (!device.Push->WebPush) {
    out.err = Errorf("устройство %s: нет ключей веб-пуша", device.ID);
    return out;
  }
  auto payload = MessagePayload(n);
  if (!payload.ok()) {
    out.err = payload.error();
    return out;
  }
  const WebPushKeys& k = *device.Push->WebPush;
  webpush::Subscription sub{device.Push->Address, k.P256dh, k.Auth, k.VAPIDPrivate, k.VAPIDPublic};
  // The topic depends on the chat alone, so a push service can replace an undelivered notice with
  // a newer one of the same chat.
  webpush::SendOptions o{subject, kPushTTL, std::string(kPushUrgency), webpush::TopicFor(n.ChatID)};
  return webpush::Send(ctx, client, *payload, sub, o);
}

}  // namespace vox::notify
