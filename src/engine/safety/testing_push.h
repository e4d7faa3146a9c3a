// Test helper for the push tests: a node's own record in the account's
// "devices" collection, bound to a subscription the Web Push receiver
// stand-in made and a VAPID key pair of the test's.
#pragma once

#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/primitives.h"
#include "engine/core/node.h"
#include "testing/webpush/standin.h"

namespace vox::engine::testing {

inline Result<std::string> writeWebPushDevice(Node& node, const std::string& storage, const std::string& did,
                                const standin::webpush::Subscription& sub,
                                const crypto::PrivateKey& vapid) {
  const std::string device = node.Device();
  if (device.empty()) return Error::New("push test: the node has no device id");
  json::Value wp = json::Value::MakeObject();
  wp.Set("p256dh", sub.p256dh);
  wp.Set("auth", sub.auth);
  wp.Set("vk", Base64RawURLEncode(vapid.Scalar()));
  wp.Set("vp", Base64RawURLEncode(vapid.Public().Point()));
  json::Value push = json::Value::MakeObject();
  push.Set("s", "webpush");
  push.Set("a", sub.endpoint);
  push.Set("wp", wp);
  json::Value record = json::Value::MakeObject();
  record.Set("n", "Телефон");
  record.Set("pl", "android");
  record.Set("push", push);
  json::Value ptr = json::Value::MakeObject();
  ptr.Set("y", "device");
  ptr.Set("i", device);
  return node.ports().collections->WriteState(storage, did, "devices", "device:" + device, ptr,
                                              record);
}

}  // namespace vox::engine::testing
