/*
 * Runs ValidateAvatarImage over a table of texts it must refuse, then over two it must accept. A
 * refusal has to carry the exact message, match ErrBadAvatarImage and, where the row names one,
 * its narrower sentinel too.
 */
#include "engine/account/avatar_image.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_ok.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

TEST(ValidateAvatarImage, RefusesEachKindWithItsOwnSentinel) {
  struct Case {
    std::string name;
    std::string image;
    Error kind;  // empty: only the common sentinel
    // Compared as a whole, common prefix included, so rewording a refusal in the validator means
    // changing its row here.
    std::string text;
  } cases[] = {
      {"empty", "", {},
       "негодная картинка аватара: картинка пуста (снимают её пустым полем команды, не пустой "
       "картинкой)"},
      // The prefix wins over the length.
      {"data prefix", "data:" + std::string(200000, 'A'), ErrAvatarDataPrefix,
       "негодная картинка аватара: ждали base64 без приставки data: (её приписывает показ, не "
       "провод)"},
      {"one byte over", std::string(100001, 'A'), ErrAvatarTooLarge,
       "негодная картинка аватара: ждали base64 не длиннее 100000 байт, пришло 100001"},
      {"not base64", "/9j/4AAQ!", ErrAvatarNotBase64,
       "негодная картинка аватара: ждали base64 сжатого JPEG, строка им не является"},
      {"unpadded", "/9j", ErrAvatarNotBase64,
       "негодная картинка аватара: ждали base64 сжатого JPEG, строка им не является"},
      // Line breaks and spaces are refused wherever they stand.
      {"inner line break", "/9j/\r\n4AAQ", ErrAvatarNotBase64,
       "негодная картинка аватара: ждали base64 сжатого JPEG, строка им не является"},
      {"trailing line break", "/9j/4AAQ\n", ErrAvatarNotBase64,
       "негодная картинка аватара: ждали base64 сжатого JPEG, строка им не является"},
      {"inner space", "/9j/ 4AAQ", ErrAvatarNotBase64,
       "негодная картинка аватара: ждали base64 сжатого JPEG, строка им не является"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = ValidateAvatarImage(c.image);
    // An accepted text ends the test at this row; the later EXPECT checks only record a failure
    // and let the remaining rows run.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.text);
    EXPECT_TRUE(Is(err, ErrBadAvatarImage));
    if (c.kind) {
      EXPECT_TRUE(Is(err, c.kind));
    }
  }
  // Eight characters make two full groups of four, so no padding is needed. One character more, as
  // in the "not base64" row, is refused.
  VOX_EXPECT_OK(ValidateAvatarImage("/9j/4AAQ"));
  // The limit itself is allowed; the bytes are not looked at.
  VOX_EXPECT_OK(ValidateAvatarImage(std::string(100000, 'A')));
}

}  // namespace
}  // namespace vox::engine
