#include "call/audio.h"

namespace vox::call {
namespace {

class mediaHost final : public AudioHost {
 public:
  explicit mediaHost(std::unique_ptr<media::Host> h) : h_(std::move(h)) {}
  Error OpenCapture(uint32_t s, std::string_view d) override { return h_->OpenCapture(s, d); }
  Error CloseCapture(uint32_t s) override { return h_->CloseCapture(s); }
  Error OpenPlayback(uint32_t s, std::string_view d) override { return h_->OpenPlayback(s, d); }
  Error ClosePlayback(uint32_t s) override { return h_->ClosePlayback(s); }
  media::Ring<media::Frame>& Captured() override { return h_->Captured(); }
  void Play(uint32_t s, std::string_view p) override { h_->Play(s, p); }
  Error Failure() const override { return h_->Failure(); }
  void Close() override { h_->Close(); }

 private:
  std::unique_ptr<media::Host> h_;
};

}  // namespace

std::shared_ptr<AudioHost> FromMedia(std::unique_ptr<media::Host> host) {
  return std::make_shared<mediaHost>(std::move(host));
}

StartMediaFunc MediaStarter(media::Options options) {
  return [options]() -> Result<std::shared_ptr<AudioHost>> {
    auto h = media::Start(options);
    if (!h.ok()) return h.error();
    return FromMedia(std::move(*h));
  };
}

}  // namespace vox::call
