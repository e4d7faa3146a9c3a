#include "engine/files/send_steps.h"

#include <atomic>

#include "base/log.h"
#include "engine/files/send_files.h"

namespace vox::engine {

namespace {

// One line per step and process: enough to see that the step is skipped,
// not a line per attachment.
void skippedOnce(std::atomic<bool>& said, std::string_view step) {
  if (!said.exchange(true)) {
    log::Info("узел: шаг отправки вложений в этой сборке пропускается", {{"step", step}});
  }
}

std::atomic<bool> saidTags, saidMedia, saidCover, saidArtwork, saidInfo;

}  // namespace

const Error ErrHeldNotBuilt =
    Error::New("узел: переобъявление вложения из другого чата в этой сборке ещё не собрано");

Result<fileTags> readFileTags(const std::string&, const std::string&, const std::string&) {
  skippedOnce(saidTags, "readFileTags");
  return fileTags{};
}

void fillMediaFromFile(filesync::MediaInfo&, const std::string&, const std::string&,
                       const std::string&) {
  skippedOnce(saidMedia, "fillMediaFromFile");
}

bool coverWorthSending(std::string_view) {
  skippedOnce(saidCover, "coverWorthSending");
  return false;
}

Result<std::string> announceArtworkBytes(Node&, const std::string&, const std::string&,
                                         const std::string&, std::string_view) {
  skippedOnce(saidCover, "announceArtworkBytes");
  return std::string();
}

Result<std::string> announceArtwork(Node&, const std::string&, const std::string&,
                                    const Attachment&) {
  skippedOnce(saidArtwork, "announceArtwork");
  return std::string();
}

Result<std::string> fullInfoAside(Node&, const std::string&, const std::string&,
                                  const std::string&, const std::string& info) {
  skippedOnce(saidInfo, "fullInfoAside");
  return info;
}

Error announceHeld(Node&, const std::string&, const std::string&, const std::string&,
                   const std::string&) {
  return ErrHeldNotBuilt;
}

}  // namespace vox::engine
