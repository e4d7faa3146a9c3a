// The few public pieces of GStreamer's WebRTC library this component uses.
// The library ships without development headers here, so the stable public
// session-description record, its three functions and the enum values are
// declared once in this file and the library is linked by its soname;
// every other WebRTC object is reached through properties and signals.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

G_BEGIN_DECLS

typedef enum {
  GST_WEBRTC_SDP_TYPE_OFFER = 1,
  GST_WEBRTC_SDP_TYPE_PRANSWER = 2,
  GST_WEBRTC_SDP_TYPE_ANSWER = 3,
  GST_WEBRTC_SDP_TYPE_ROLLBACK = 4,
} GstWebRTCSDPType;

typedef struct _GstWebRTCSessionDescription {
  GstWebRTCSDPType type;
  GstSDPMessage* sdp;
} GstWebRTCSessionDescription;

GType gst_webrtc_session_description_get_type(void);
GstWebRTCSessionDescription* gst_webrtc_session_description_new(GstWebRTCSDPType type,
                                                                GstSDPMessage* sdp);
void gst_webrtc_session_description_free(GstWebRTCSessionDescription* desc);

G_END_DECLS

namespace vox::webrtc::abi {

// Values of GstWebRTCRTPTransceiverDirection.
inline constexpr int kDirInactive = 1;
inline constexpr int kDirSendOnly = 2;
inline constexpr int kDirRecvOnly = 3;
inline constexpr int kDirSendRecv = 4;

// Values of GstWebRTCKind.
inline constexpr int kKindUnknown = 0;
inline constexpr int kKindAudio = 1;

}  // namespace vox::webrtc::abi
