// A peer's description as GStreamer's own SDP parser reads it, judged on
// that reading, and handed to webrtcbin as that very reading: the check
// and the use cannot see different lines. Included by this component's
// .cpp files only.
#pragma once

#include <gst/sdp/gstsdpmessage.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "webrtc/stack.h"

namespace vox::webrtc {

class RemoteSDP {
 public:
  RemoteSDP(GstSDPMessage* msg, Fingerprint print, std::vector<std::string> mids)
      : msg_(msg), print_(std::move(print)), mids_(std::move(mids)) {}
  RemoteSDP(RemoteSDP&& o) noexcept
      : msg_(std::exchange(o.msg_, nullptr)), print_(std::move(o.print_)), mids_(std::move(o.mids_)) {}
  RemoteSDP& operator=(RemoteSDP&&) = delete;
  ~RemoteSDP() {
    if (msg_ != nullptr) gst_sdp_message_free(msg_);
  }

  // The judged message; the caller owns it from now on.
  GstSDPMessage* Release() { return std::exchange(msg_, nullptr); }
  const Fingerprint& Print() const { return print_; }
  // The "a=mid:" of its one media line ("" when it has none).
  const std::vector<std::string>& Mids() const { return mids_; }

 private:
  GstSDPMessage* msg_;
  Fingerprint print_;
  std::vector<std::string> mids_;
};

// Parses the text with gst_sdp_message_new_from_text and judges the
// parse: at most kMaxDescriptionBytes of text, exactly one media line and
// that one audio, no candidate inside (the node's peers trickle theirs,
// and only trickled ones pass the candidate rule and its count), and a
// "sha-256" fingerprint (of the line, else of the session). Refusals wrap
// call::kErrRefusedDescription.
Result<RemoteSDP> JudgeDescription(std::string_view sdp);

}  // namespace vox::webrtc
