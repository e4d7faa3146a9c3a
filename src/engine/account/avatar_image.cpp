#include "engine/account/avatar_image.h"

#include "base/encoding.h"
#include "engine/pipeline/settings.h"

namespace vox::engine {

const Error ErrBadAvatarImage = Error::New("негодная картинка аватара");
const Error ErrAvatarDataPrefix = Error::New("картинка аватара: лишняя приставка data");
const Error ErrAvatarTooLarge = Error::New("картинка аватара: сверх предела");
const Error ErrAvatarNotBase64 = Error::New("картинка аватара: не base64 JPEG");

namespace {

// The formatted refusal, found by both it and the kind's sentinel.
Error refusal(const Error& kind, Error formatted) {
  std::string text = formatted.text();
  return Error::Make<namedError>(std::move(text), std::vector<Error>{std::move(formatted), kind});
}

}  // namespace

Error avatarImageTooLarge(size_t length) {
  return refusal(ErrAvatarTooLarge, Errorf("%w: ждали base64 не длиннее %d байт, пришло %d",
                                           ErrBadAvatarImage, kAvatarImageMaxBytes, length));
}

Error ValidateAvatarImage(std::string_view image) {
  if (image.empty()) {
    return Errorf("%w: картинка пуста (снимают её пустым полем команды, не пустой картинкой)",
                  ErrBadAvatarImage);
  }
  // The prefix is told before the length: a page's data URL is the usual
  // mistake, whatever its size.
  if (image.starts_with("data:")) {
    return refusal(ErrAvatarDataPrefix,
                   Errorf("%w: ждали base64 без приставки data: (её приписывает показ, не провод)",
                          ErrBadAvatarImage));
  }
  if (image.size() > kAvatarImageMaxBytes) return avatarImageTooLarge(image.size());
  // The decoder skips line breaks; an image text has none, so that every
  // reader of it (the import, the profile command) takes the same texts.
  if (image.find_first_of("\r\n") != std::string_view::npos || !Base64StdDecode(image).ok()) {
    return refusal(ErrAvatarNotBase64,
                   Errorf("%w: ждали base64 сжатого JPEG, строка им не является",
                          ErrBadAvatarImage));
  }
  return {};
}

}  // namespace vox::engine
