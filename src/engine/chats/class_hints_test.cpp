/*
 * Follows one chat through the life of its class hint: nothing stored, a stored hint, a malformed
 * one, and at last a recorded class that is given back as a hint.
 */
#include "engine/chats/class_hints.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chats/testing_chats.h"
#include "engine/membership/membership.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

TEST(ClassHints, StoredUntilTheClassIsKnown) {
  chatNode n;
  const std::string chat = "default:c:1";
  VOX_ASSERT_OK(rememberClassHint(n.store.store(), chat, std::nullopt));
  EXPECT_EQ(n.cfg(classHintKey(chat)), "");
  VOX_ASSERT_OK(rememberClassHint(n.store.store(), chat, invite::ClassHint{"channel", "enhanced", "closed"}));
  EXPECT_EQ(n.cfg(classHintKey(chat)), "channel.enhanced.closed");

  storeCfg cfg(&n.store.store());
  auto hint = storedClassHintFrom(cfg, false, chat);
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(hint->String(), "channel.enhanced.closed");
  // The stored text is unchanged here; the flag alone hides it.
  EXPECT_FALSE(storedClassHintFrom(cfg, true, chat).has_value());
  // An enhanced hint alone never chooses how to seal.
  EXPECT_EQ(n.node->sendMode(chat), "");
  // "secret" in the middle part makes the whole hint invalid, although the other two parts were
  // accepted above.
  VOX_ASSERT_OK(n.store->SetConfig(classHintKey(chat), "channel.secret.closed"));
  EXPECT_FALSE(storedClassHintFrom(cfg, false, chat).has_value());

  EXPECT_FALSE(classHintOf(*n, chat).has_value());
  VOX_ASSERT_OK(n.store->SetConfig(genesisFormKey(chat), "group"));
  VOX_ASSERT_OK(n.store->SetConfig(genesisModeKey(chat), "basic"));
  // Form and mode are not enough: the class counts as known only once the invite mode is recorded
  // too.
  EXPECT_FALSE(classHintOf(*n, chat).has_value());
  VOX_ASSERT_OK(n.store->SetConfig(genesisInviteKey(chat), "closed"));
  EXPECT_EQ(classHintOf(*n, chat)->String(), "group.basic.closed");
}

}  // namespace
}  // namespace vox::engine
