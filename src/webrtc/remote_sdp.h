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

// The ICE credentials a description names (of its line, else of the
// session); a later description of the same session names the same.
struct ICECredentials {
  std::string Ufrag, Pwd;
  bool operator==(const ICECredentials&) const = default;
};

class RemoteSDP {
 public:
  RemoteSDP(GstSDPMessage* msg, Fingerprint print, std::vector<std::string> mids,
            ICECredentials ice = {})
      : msg_(msg), print_(std::move(print)), mids_(std::move(mids)), ice_(std::move(ice)) {}
  RemoteSDP(RemoteSDP&& o) noexcept
      : msg_(std::exchange(o.msg_, nullptr)),
        print_(std::move(o.print_)),
        mids_(std::move(o.mids_)),
        ice_(std::move(o.ice_)) {}
  RemoteSDP& operator=(RemoteSDP&&) = delete;
  ~RemoteSDP() {
    if (msg_ != nullptr) gst_sdp_message_free(msg_);
  }

  // The judged message; the caller owns it from now on.
  GstSDPMessage* Release() { return std::exchange(msg_, nullptr); }
  const Fingerprint& Print() const { return print_; }
  // The "a=mid:" of its one media line ("" when it has none).
  const std::vector<std::string>& Mids() const { return mids_; }
  const ICECredentials& ICE() const { return ice_; }

 private:
  GstSDPMessage* msg_;
  Fingerprint print_;
  std::vector<std::string> mids_;
  ICECredentials ice_;
};

// Whether a description holds nothing but white space: refused before
// any parser sees it.
bool BlankDescription(std::string_view sdp);

// The text as GStreamer's SDP parser reads it; the message is the
// caller's. A refusal frees whatever the parser made and wraps
// call::kErrRefusedDescription.
Result<GstSDPMessage*> ParseSDP(const std::string& text);

// Parses the text with gst_sdp_message_new_from_text and judges the
// parse: at most kMaxDescriptionBytes of text, exactly one media line and
// that one audio, no candidate inside (the node's peers trickle theirs,
// and only trickled ones pass the candidate rule and its count), and a
// "sha-256" fingerprint (of the line, else of the session). Refusals wrap
// call::kErrRefusedDescription.
Result<RemoteSDP> JudgeDescription(std::string_view sdp);

}  // namespace vox::webrtc
