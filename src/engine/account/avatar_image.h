// The person's profile image as the account keeps it: standard base64 of a
// compressed JPEG, without the "data:" prefix a page adds to show it.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace vox::engine {

inline constexpr size_t kAvatarImageMaxBytes = 100000;

// "негодная картинка аватара": every refusal below wraps it.
extern const Error ErrBadAvatarImage;
// "картинка аватара: лишняя приставка data"
extern const Error ErrAvatarDataPrefix;
// "картинка аватара: сверх предела"
extern const Error ErrAvatarTooLarge;
// "картинка аватара: не base64 JPEG"
extern const Error ErrAvatarNotBase64;

// Checks an image text before it is taken: standard base64 with padding,
// no white space or line breaks. An empty image is refused: an image is
// removed by an empty field of a command, never validated as one. The
// decoded bytes are not inspected further.
Error ValidateAvatarImage(std::string_view image);

// The refusal of an image text of length bytes, over the limit.
Error avatarImageTooLarge(size_t length);

}  // namespace vox::engine
