// Peer connections on webrtcbin. One pipeline per connection:
//
//   appsrc (mu-law, 8 kHz, mono, live) → rtppcmupay pt=0 → webrtcbin
//   webrtcbin "pad-added" → rtppcmudepay → appsink  (one per remote track)
//
// Every negotiation step is a promise waited for on the caller's thread.
// GStreamer's threads only copy what they are told and hand it on: to the
// GLib loop thread for candidates and state changes, to a reader thread of
// the connection for a remote track.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "base/format.h"
#include "base/log.h"
#include "webrtc/gst_webrtc_abi.h"
#include "webrtc/remote_sdp.h"
#include "webrtc/stack.h"

namespace vox::webrtc {
namespace {

using namespace std::chrono_literals;

// The transport-cc feedback is asked off explicitly: webrtcbin adds it to
// any line whose caps do not say.
constexpr const char* kCodecCaps =
    "application/x-rtp,media=audio,encoding-name=PCMU,payload=0,clock-rate=8000,"
    "rtcp-fb-transport-cc=(boolean)false";
constexpr const char* kRawCaps = "audio/x-mulaw,rate=8000,channels=1";
// How long a remote track's reader waits for a packet before it looks
// whether the connection closed.
constexpr auto kPullSlice = 100ms;
// Bytes of own sound the source holds while the connection is not yet up;
// older frames go.
constexpr guint64 kSourceBytes = 160 * 25;

// GLib hands our objects from thread to thread under futex locks and
// atomics ThreadSanitizer cannot see: a promise's change function, a
// webrtcbin signal. The side that lets an object go marks it, the side
// that takes it marks it before the first touch, so the checker learns the
// order GLib already keeps. Nothing in other builds.
#if defined(__SANITIZE_THREAD__)
void handOff(const void* p) { __tsan_release(const_cast<void*>(p)); }
void takeOver(const void* p) { __tsan_acquire(const_cast<void*>(p)); }
#else
void handOff(const void*) {}
void takeOver(const void*) {}
#endif

// ---- The process-wide GLib loop ----

class glibLoop {
 public:
  static glibLoop& Get() {
    static glibLoop loop;
    return loop;
  }

  // Runs fn on the loop thread, after everything posted before it. The
  // functions wait in a queue of ours under our own lock, one idle source
  // per function taking the oldest: what a GStreamer thread captured
  // reaches the loop thread through a lock the race checker sees.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
    }
    GSource* s = g_idle_source_new();
    g_source_set_callback(
        s,
        [](gpointer self) -> gboolean {
          static_cast<glibLoop*>(self)->runOldest();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(s, ctx_);
    g_source_unref(s);
  }

  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  glibLoop() {
    gst_init(nullptr, nullptr);
    ctx_ = g_main_context_default();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~glibLoop() {
    // Quit from inside the loop, so a quit before the run began is not lost.
    Post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
  }

  void runOldest() {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
};

gboolean onBusMessage(GstBus*, GstMessage* msg, gpointer) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
    GError* err = nullptr;
    gchar* dbg = nullptr;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(msg, &err, &dbg);
    } else {
      gst_message_parse_warning(msg, &err, &dbg);
    }
    log::Debug("звонок: стек сообщил",
               {{"from", std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)))},
                {"err", std::string(err != nullptr ? err->message : "")}});
    if (err != nullptr) g_error_free(err);
    g_free(dbg);
  }
  return G_SOURCE_CONTINUE;
}

// ---- Promises ----

struct promiseWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The reply of a promise (none on a bare success), or an error: the reply's
// own "error", an interruption, or no answer within kPromiseLimit.
class promiseReply {
 public:
  promiseReply() = default;
  explicit promiseReply(GstPromise* p) : p_(p) {}
  promiseReply(promiseReply&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~promiseReply() {
    if (p_ != nullptr) gst_promise_unref(p_);
  }
  const GstStructure* get() const { return p_ == nullptr ? nullptr : gst_promise_get_reply(p_); }

 private:
  GstPromise* p_ = nullptr;
};

template <class Emit>
Result<promiseReply> await(std::string_view step, Emit emit) {
  auto w = std::make_shared<promiseWait>();
  auto* held = new std::shared_ptr<promiseWait>(w);
  GstPromise* p = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        takeOver(data);
        auto& wait = *static_cast<std::shared_ptr<promiseWait>*>(data);
        // Notified under the lock: the waiter may let the wait go as soon
        // as it sees done, and the promise's own count, which keeps it
        // until this returns, is a GLib atomic no checker sees.
        std::lock_guard lk(wait->mu);
        wait->done = true;
        wait->cv.notify_all();
      },
      held,
      [](gpointer data) {
        takeOver(data);
        delete static_cast<std::shared_ptr<promiseWait>*>(data);
      });
  // webrtcbin replies on its own thread.
  handOff(held);
  emit(p);
  {
    std::unique_lock lk(w->mu);
    w->cv.wait_for(lk, kPromiseLimit, [&] { return w->done; });
  }
  bool done;
  {
    std::lock_guard lk(w->mu);
    done = w->done;
  }
  if (!done) {
    gst_promise_interrupt(p);
    gst_promise_unref(p);
    return Errorf("webrtc: %s: нет ответа за %v", step, kPromiseLimit);
  }
  promiseReply reply(p);
  // Done and not pending: this does not wait.
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) {
    return Errorf("webrtc: %s: ответ прерван", step);
  }
  const GstStructure* s = reply.get();
  if (s != nullptr && gst_structure_has_field(s, "error")) {
    GError* err = nullptr;
    gst_structure_get(s, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err != nullptr ? err->message : "без пояснения";
    if (err != nullptr) g_error_free(err);
    return Errorf("webrtc: %s: %s", step, text);
  }
  return reply;
}

// ---- What a connection shares with its tracks and callbacks ----

// What the engine registered, reached from the loop thread; cleared when
// the connection closes, so late events do nothing. A callback already
// taken out runs to its end before Close returns: the engine's callbacks
// reach an engine that may be gone after it.
//
// Media waits for the fingerprint: until the peer's DTLS certificate was
// found to hash to the fingerprint its signed description named, nothing
// it sends is read and nothing of ours is handed to the connection.
struct callbacks {
  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;
  int running = 0;  // callbacks under way on the loop thread
  std::function<void(std::shared_ptr<call::RemoteTrack>)> onTrack;
  std::function<void(std::optional<call::Candidate>)> onCandidate;
  std::function<void(std::string_view)> onState;
  std::vector<std::string> localMids;
  std::optional<Fingerprint> remotePrint;
  // The ICE session the first remote description opened.
  std::optional<ICECredentials> remoteICE;
  // The far side's control reports, counted once it is verified.
  std::atomic<uint64_t> reports{0};

  std::atomic<bool> verified{false};
  std::atomic<bool> rejected{false};

  // Runs take(*this)'s callback outside the lock unless closed.
  template <class Take, class Call>
  void Run(Take take, Call call) {
    decltype(take(*this)) fn;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      fn = take(*this);
      if (!fn) return;
      ++running;
    }
    call(fn);
    {
      std::lock_guard lk(mu);
      --running;
    }
    idle.notify_all();
  }
};

// ---- Remote tracks ----

class gstRemoteTrack final : public call::RemoteTrack {
 public:
  gstRemoteTrack(GstElement* sink, std::shared_ptr<callbacks> cbs)
      : sink_(GST_ELEMENT(gst_object_ref(sink))), cbs_(std::move(cbs)) {}
  ~gstRemoteTrack() override { gst_object_unref(sink_); }

  Result<std::string> ReadPayload() override {
    while (!stop_.load()) {
      GstSample* sample =
          gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), GST_MSECOND * kPullSlice.count());
      if (sample == nullptr) {
        if (gst_app_sink_is_eos(GST_APP_SINK(sink_))) break;
        continue;
      }
      if (!cbs_->verified.load()) {
        gst_sample_unref(sample);
        continue;
      }
      std::string payload;
      if (GstBuffer* buf = gst_sample_get_buffer(sample)) {
        GstMapInfo map;
        if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
          payload.assign(reinterpret_cast<const char*>(map.data), map.size);
          gst_buffer_unmap(buf, &map);
        }
      }
      gst_sample_unref(sample);
      return payload;
    }
    return Errorf("webrtc: дорожка собеседника кончилась");
  }

  void Stop() { stop_.store(true); }

 private:
  GstElement* sink_;
  std::shared_ptr<callbacks> cbs_;
  std::atomic<bool> stop_{false};
};

// ---- The own track ----

class gstLocalTrack final : public call::LocalTrack {
 public:
  gstLocalTrack(GstElement* src, std::shared_ptr<callbacks> cbs)
      : src_(GST_ELEMENT(gst_object_ref(src))), cbs_(std::move(cbs)) {}
  ~gstLocalTrack() override { gst_object_unref(src_); }

  Error WriteSample(std::string_view payload, std::chrono::nanoseconds duration) override {
    // Not yet bound to the peer named in the chat: the frame is not sent.
    if (!cbs_->verified.load()) return {};
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, payload.size(), nullptr);
    if (buf == nullptr) return Errorf("webrtc: буфер кадра не выделен");
    gst_buffer_fill(buf, 0, payload.data(), payload.size());
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
    const GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src_), buf);
    if (r != GST_FLOW_OK) return Errorf("webrtc: кадр не принят: %s", gst_flow_get_name(r));
    return {};
  }

 private:
  GstElement* src_;
  std::shared_ptr<callbacks> cbs_;
};

// ---- Connections ----

GstCaps* codecCaps() { return gst_caps_from_string(kCodecCaps); }

class gstPeer final : public call::PeerConnection {
 public:
  static Result<std::shared_ptr<gstPeer>> Make(const call::Configuration& c) {
    glibLoop::Get();
    auto p = std::shared_ptr<gstPeer>(new gstPeer());
    if (Error err = p->build(c)) {
      p->Close();
      return err;
    }
    return p;
  }

  ~gstPeer() override {
    Close();
    if (rtpbin_ != nullptr) gst_object_unref(rtpbin_);
    if (pipe_ != nullptr) gst_object_unref(pipe_);
  }

  Error AddReceiveOnlyTransceiver() override {
    if (closedNow()) return errClosed();
    GstCaps* caps = codecCaps();
    GObject* trans = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", abi::kDirRecvOnly, caps, &trans);
    gst_caps_unref(caps);
    if (trans == nullptr) return Errorf("webrtc: место приёма не добавлено");
    g_object_unref(trans);
    return {};
  }

  Result<std::shared_ptr<call::LocalTrack>> AddTrack(const call::TrackOptions& o) override {
    if (closedNow()) return errClosed();
    if (o.MIME != call::kCodecMIME || o.ClockRate != call::kCodecRate ||
        o.Channels != call::kCodecChannels) {
      return Errorf("webrtc: кодек %s/%d/%d не поддерживается", o.MIME, o.ClockRate, o.Channels);
    }
    {
      std::lock_guard lk(mu_);
      if (src_ != nullptr) return Errorf("webrtc: своя дорожка уже есть");
    }
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* pay = gst_element_factory_make("rtppcmupay", nullptr);
    if (src == nullptr || pay == nullptr) {
      if (src != nullptr) gst_object_unref(src);
      if (pay != nullptr) gst_object_unref(pay);
      return Errorf("webrtc: нет элементов appsrc/rtppcmupay");
    }
    GstCaps* raw = gst_caps_from_string(kRawCaps);
    g_object_set(src, "caps", raw, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
                 TRUE, "block", FALSE, "max-bytes", kSourceBytes, "leaky-type", 2, nullptr);
    gst_caps_unref(raw);
    g_object_set(pay, "pt", 0, nullptr);
    gst_bin_add_many(GST_BIN(pipe_), src, pay, nullptr);
    if (!gst_element_link(src, pay)) return Errorf("webrtc: источник не связан с упаковщиком");
    GstPad* out = gst_element_get_static_pad(pay, "src");
    GstPad* in = gst_element_request_pad_simple(webrtc_, "sink_%u");
    const bool linked = in != nullptr && gst_pad_link(out, in) == GST_PAD_LINK_OK;
    gst_object_unref(out);
    if (in != nullptr) gst_object_unref(in);
    if (!linked) return Errorf("webrtc: упаковщик не связан с webrtcbin");
    restrictCodecs();
    gst_element_sync_state_with_parent(pay);
    gst_element_sync_state_with_parent(src);
    std::lock_guard lk(mu_);
    src_ = src;
    return std::shared_ptr<call::LocalTrack>(std::make_shared<gstLocalTrack>(src, cbs_));
  }

  Result<call::Description> CreateOffer() override { return create("create-offer", "offer"); }
  Result<call::Description> CreateAnswer() override { return create("create-answer", "answer"); }

  Error SetLocalDescription(const call::Description& d) override {
    if (closedNow()) return errClosed();
    {
      // Candidates are found while the description is applied: their media
      // ids must be known before.
      std::lock_guard lk(cbs_->mu);
      cbs_->localMids = MediaIDs(d.SDP);
    }
    if (BlankDescription(d.SDP)) return Errorf("webrtc: своё описание пусто");
    auto parsed = ParseSDP(d.SDP);
    if (!parsed.ok()) return Errorf("webrtc: описание не разобрано");
    GstSDPMessage* msg = *parsed;
    if (gst_sdp_message_medias_len(msg) == 0) {
      gst_sdp_message_free(msg);
      return Errorf("webrtc: в описании нет ни одной строки m=");
    }
    return setDescription("set-local-description", d.Type, msg);
  }

  // Checked before webrtcbin sees it: every further line would cost an ICE
  // stream and a DTLS transport, and the fingerprint is what the handshake
  // is held to. A later description may not name another certificate.
  Error SetRemoteDescription(const call::Description& d) override {
    if (closedNow()) return errClosed();
    VOX_ASSIGN_OR_RETURN(RemoteSDP judged, JudgeDescription(d.SDP));
    Fingerprint print = judged.Print();
    bool first = false;
    {
      // Known before the handshake can end, which it may as soon as the
      // description is applied.
      std::lock_guard lk(cbs_->mu);
      // webrtcbin would take other credentials into the session it has and
      // never come up with the far side's new connection.
      if (cbs_->remoteICE && *cbs_->remoteICE != judged.ICE()) {
        return Errorf("webrtc: собеседник начал новый сеанс ICE: %w", call::kErrNewICESession);
      }
      if (cbs_->remotePrint && cbs_->remotePrint->Digests != print.Digests) {
        return Errorf("webrtc: собеседник сменил отпечаток: %w", call::kErrRefusedDescription);
      }
      first = !cbs_->remotePrint;
      cbs_->remotePrint = std::move(print);
      if (first) cbs_->remoteICE = judged.ICE();
    }
    std::vector<std::string> mids = judged.Mids();
    if (Error err = setDescription("set-remote-description", d.Type, judged.Release());
        !err.ok()) {
      if (first) {
        std::lock_guard lk(cbs_->mu);
        cbs_->remotePrint.reset();
        cbs_->remoteICE.reset();
      }
      return err;
    }
    std::lock_guard lk(mu_);
    remoteMids_ = std::move(mids);
    return {};
  }

  Error AddICECandidate(const call::Candidate& c) override {
    if (closedNow()) return errClosed();
    if (c.candidate.empty()) return Errorf("webrtc: кандидат пуст");
    if (c.candidate.find_first_of("\r\n") != std::string::npos) {
      return Errorf("webrtc: кандидат в несколько строк");
    }
    if (!CandidateAllowed(c.candidate, own_)) {
      return Errorf("webrtc: кандидат собеседника указывает туда, куда узел не ходит");
    }
    guint line = c.sdpMLineIndex;
    {
      std::lock_guard lk(mu_);
      if (!c.sdpMid.empty()) {
        for (size_t i = 0; i < remoteMids_.size(); ++i) {
          if (remoteMids_[i] == c.sdpMid) line = static_cast<guint>(i);
        }
      }
      if (line >= remoteMids_.size()) {
        return Errorf("webrtc: строки %d в описании собеседника нет", static_cast<int>(line));
      }
    }
    std::string text = c.candidate;
    if (text.starts_with("a=")) text.erase(0, 2);
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", line, text.c_str());
    return {};
  }

  std::vector<call::Transceiver> Transceivers() override {
    std::vector<call::Transceiver> out;
    if (closedNow()) return out;
    forTransceivers([&](GObject* t) {
      int dir = 0, kind = 0;
      g_object_get(t, "direction", &dir, "kind", &kind, nullptr);
      call::Transceiver x;
      // Only audio lines are ever made; a line not yet negotiated has no
      // kind of its own.
      x.Kind = (kind == abi::kKindAudio || kind == abi::kKindUnknown) ? "audio" : "other";
      switch (dir) {
        case abi::kDirSendRecv: x.Dir = call::Direction::kSendRecv; break;
        case abi::kDirSendOnly: x.Dir = call::Direction::kSendOnly; break;
        case abi::kDirRecvOnly: x.Dir = call::Direction::kRecvOnly; break;
        default: x.Dir = call::Direction::kInactive; break;
      }
      out.push_back(x);
    });
    return out;
  }

  // webrtcbin of this version cannot stop a transceiver; turning it
  // receive-only before the answer is made sends nothing just the same.
  Error StopTransceiver(size_t index) override {
    if (closedNow()) return errClosed();
    size_t i = 0;
    bool found = false;
    forTransceivers([&](GObject* t) {
      if (i++ != index) return;
      g_object_set(t, "direction", abi::kDirRecvOnly, nullptr);
      found = true;
    });
    if (!found) return Errorf("webrtc: места %d нет", static_cast<int>(index));
    return {};
  }

  void OnTrack(std::function<void(std::shared_ptr<call::RemoteTrack>)> fn) override {
    std::lock_guard lk(cbs_->mu);
    cbs_->onTrack = std::move(fn);
  }
  void OnICECandidate(std::function<void(std::optional<call::Candidate>)> fn) override {
    std::lock_guard lk(cbs_->mu);
    cbs_->onCandidate = std::move(fn);
  }
  void OnConnectionStateChange(std::function<void(std::string_view)> fn) override {
    std::lock_guard lk(cbs_->mu);
    cbs_->onState = std::move(fn);
  }

  uint64_t MediaHeard() override { return cbs_->reports.load(); }

  std::string ConnectionState() override {
    if (closedNow()) return "closed";
    if (cbs_->rejected.load()) return "failed";
    const int state = state_.load();
    if (state == kConnected && !cbs_->verified.load()) return "connecting";
    return std::string(ConnectionStateName(state));
  }

  void Close() override {
    std::vector<std::shared_ptr<gstRemoteTrack>> remotes;
    std::vector<std::thread> readers;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      remotes = remotes_;
      readers = std::move(readers_);
    }
    {
      std::unique_lock lk(cbs_->mu);
      cbs_->closed = true;
      cbs_->onTrack = nullptr;
      cbs_->onCandidate = nullptr;
      cbs_->onState = nullptr;
      // A callback that closes its own connection does not wait for itself.
      if (!glibLoop::Get().OnLoopThread()) {
        cbs_->idle.wait(lk, [&] { return cbs_->running == 0; });
      }
    }
    // The readers first: they leave their pull within one slice.
    for (auto& r : remotes) r->Stop();
    for (auto& t : readers) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // the last owner let go on the reader itself; it ends now
      } else {
        t.join();
      }
    }
    if (pipe_ != nullptr) {
      gst_element_set_state(pipe_, GST_STATE_NULL);
      if (webrtc_ != nullptr) g_signal_handlers_disconnect_by_data(webrtc_, this);
      if (rtpbin_ != nullptr) {
        g_signal_handlers_disconnect_matched(rtpbin_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                             reinterpret_cast<gpointer>(&gstPeer::onSessionPad),
                                             nullptr);
      }
      if (GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe_))) {
        gst_bus_remove_watch(bus);
        gst_object_unref(bus);
      }
    }
  }

 private:
  gstPeer() : cbs_(std::make_shared<callbacks>()) {}

  static Error errClosed() { return Errorf("webrtc: соединение закрыто"); }
  bool closedNow() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  Error build(const call::Configuration& c) {
    pipe_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (pipe_ == nullptr || webrtc_ == nullptr) {
      if (webrtc_ != nullptr) gst_object_unref(webrtc_);
      webrtc_ = nullptr;
      return Errorf("webrtc: элемента webrtcbin нет (нужны модули GStreamer bad и nice)");
    }
    gst_bin_add(GST_BIN(pipe_), webrtc_);
    NiceServers servers = ConvertICEServers(c.ICEServers);
    if (!servers.STUN.empty()) g_object_set(webrtc_, "stun-server", servers.STUN.c_str(), nullptr);
    for (const std::string& uri : servers.TURN) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &ok);
      // The URI holds the credential: only the count is said.
      if (!ok) log::Debug("звонок: сервер TURN не принят стеком");
    }
    AddressChoice where = GatherAddresses(c);
    own_ = NetworksOf(where);
    for (const std::string& p : where.Problems) {
      log::Debug("звонок: адреса интерфейса не прочитаны", {{"err", p}});
    }
    if (!where.Addresses.empty()) {
      GObject* agent = nullptr;
      g_object_get(webrtc_, "ice-agent", &agent, nullptr);
      if (agent == nullptr) return Errorf("webrtc: у webrtcbin нет агента ICE");
      for (const std::string& a : where.Addresses) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(agent, "add-local-ip-address", a.c_str(), &ok);
        if (!ok) log::Debug("звонок: адрес не отдан агенту ICE", {{"addr", a}});
      }
      g_object_unref(agent);
    }
    // The handlers run on GStreamer's threads and read what was set above.
    handOff(this);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&gstPeer::onCandidate), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(&gstPeer::onStateNotify),
                     this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&gstPeer::onPadAdded), this);
    // The far side's RTCP goes on while it sends no sound: what tells a
    // muted or listen-only peer alive when the chat is slow. Every packet
    // that reaches the session's control input is counted, whatever it
    // reports.
    rtpbin_ = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (rtpbin_ != nullptr) {
      auto* held = new std::shared_ptr<callbacks>(cbs_);
      handOff(held);
      g_signal_connect_data(
          rtpbin_, "pad-added", G_CALLBACK(&gstPeer::onSessionPad), held,
          [](gpointer data, GClosure*) {
            takeOver(data);
            delete static_cast<std::shared_ptr<callbacks>*>(data);
          },
          GConnectFlags(0));
    } else {
      log::Debug("звонок: отчёты собеседника не видны стеку");
    }
    if (GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipe_))) {
      gst_bus_add_watch(bus, onBusMessage, nullptr);
      gst_object_unref(bus);
    }
    if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return Errorf("webrtc: конвейер не запустился");
    }
    return {};
  }

  // Only PCMU/8000 with payload type 0 on every line.
  void restrictCodecs() {
    GstCaps* caps = codecCaps();
    forTransceivers([&](GObject* t) { g_object_set(t, "codec-preferences", caps, nullptr); });
    gst_caps_unref(caps);
  }

  template <class F>
  void forTransceivers(F f) {
    forTransceiversOf(webrtc_, f);
  }
  template <class F>
  static void forTransceiversOf(GstElement* webrtc, F f) {
    GArray* arr = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceivers", &arr);
    if (arr == nullptr) return;
    for (guint i = 0; i < arr->len; ++i) f(G_OBJECT(g_array_index(arr, GObject*, i)));
    g_array_unref(arr);
  }

  Result<call::Description> create(const char* signal, const char* field) {
    if (closedNow()) return errClosed();
    VOX_ASSIGN_OR_RETURN(promiseReply reply, await(signal, [&](GstPromise* p) {
                           g_signal_emit_by_name(webrtc_, signal, nullptr, p);
                         }));
    const GstStructure* s = reply.get();
    GstWebRTCSessionDescription* desc = nullptr;
    if (s != nullptr) {
      gst_structure_get(s, field, gst_webrtc_session_description_get_type(), &desc, nullptr);
    }
    if (desc == nullptr || desc->sdp == nullptr) {
      if (desc != nullptr) gst_webrtc_session_description_free(desc);
      return Errorf("webrtc: %s: описания в ответе нет", signal);
    }
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    call::Description out{field, text != nullptr ? text : ""};
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
  }

  // Applies a parsed description; msg is taken (freed here on every road).
  Error setDescription(const char* signal, const std::string& kind, GstSDPMessage* msg) {
    GstWebRTCSDPType type;
    if (kind == "offer") {
      type = GST_WEBRTC_SDP_TYPE_OFFER;
    } else if (kind == "answer") {
      type = GST_WEBRTC_SDP_TYPE_ANSWER;
    } else {
      gst_sdp_message_free(msg);
      return Errorf("webrtc: вид описания %q не знаком", kind);
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, msg);
    auto r = await(signal, [&](GstPromise* p) { g_signal_emit_by_name(webrtc_, signal, desc, p); });
    gst_webrtc_session_description_free(desc);
    return r.ok() ? Error{} : r.error();
  }

  // ---- GStreamer's threads ----

  static void onCandidate(GstElement*, guint line, gchar* text, gpointer data) {
    auto* self = static_cast<gstPeer*>(data);
    takeOver(self);
    std::string cand = text != nullptr ? text : "";
    glibLoop::Get().Post([cbs = self->cbs_, line, cand = std::move(cand)] {
      std::string mid;
      cbs->Run(
          [&](callbacks& c) {
            if (line < c.localMids.size()) mid = c.localMids[line];
            return c.onCandidate;
          },
          [&](const auto& fn) {
            if (cand.empty()) {
              fn(std::nullopt);
            } else {
              fn(call::Candidate{cand, mid, static_cast<uint16_t>(line)});
            }
          });
    });
  }

  static void onStateNotify(GstElement* el, GParamSpec*, gpointer data) {
    auto* self = static_cast<gstPeer*>(data);
    takeOver(self);
    int state = 0;
    g_object_get(el, "connection-state", &state, nullptr);
    self->state_.store(state);
    // The check reads webrtcbin's transceivers: on the loop thread, never
    // on the one that notifies.
    auto* ref = GST_ELEMENT(gst_object_ref(el));
    glibLoop::Get().Post([cbs = self->cbs_, ref, state] {
      std::string_view name = ConnectionStateName(state);
      bool closed;
      {
        std::lock_guard lk(cbs->mu);
        closed = cbs->closed;
      }
      if (closed) {
        name = "";
      } else if (cbs->rejected.load()) {
        name = "";
      } else if (state == kConnected && !cbs->verified.load()) {
        if (verifyPeer(ref, *cbs)) {
          cbs->verified.store(true);
        } else {
          cbs->rejected.store(true);
          name = "failed";
          log::Error("звонок: отпечаток собеседника не совпал — соединение закрыто");
          // Nothing more goes either way: the pipeline stops here.
          if (GstObject* pipe = gst_element_get_parent(ref)) {
            gst_element_set_state(GST_ELEMENT(pipe), GST_STATE_NULL);
            gst_object_unref(pipe);
          }
        }
      }
      gst_object_unref(ref);
      if (name.empty()) return;
      cbs->Run([](callbacks& c) { return c.onState; }, [&](const auto& fn) { fn(name); });
    });
  }

  // Whether every DTLS transport of the connection holds a peer
  // certificate that hashes to the fingerprint of the remote description.
  static bool verifyPeer(GstElement* webrtc, callbacks& cbs) {
    std::optional<Fingerprint> print;
    {
      std::lock_guard lk(cbs.mu);
      print = cbs.remotePrint;
    }
    if (!print) return false;
    int checked = 0;
    bool ok = true;
    forTransceiversOf(webrtc, [&](GObject* t) {
      GObject* receiver = nullptr;
      g_object_get(t, "receiver", &receiver, nullptr);
      if (receiver == nullptr) return;
      GObject* transport = nullptr;
      g_object_get(receiver, "transport", &transport, nullptr);
      g_object_unref(receiver);
      if (transport == nullptr) return;
      gchar* pem = nullptr;
      g_object_get(transport, "remote-certificate", &pem, nullptr);
      g_object_unref(transport);
      ++checked;
      if (pem == nullptr || !CertificateMatches(pem, *print)) ok = false;
      g_free(pem);
    });
    return ok && checked > 0;
  }

  // A pad of webrtcbin's session element: its control input gets a probe
  // that counts what passes, on a streaming thread. The probe holds the
  // callbacks until GStreamer lets it go with the pad.
  static void onSessionPad(GstElement*, GstPad* pad, gpointer data) {
    takeOver(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return;
    gchar* name = gst_pad_get_name(pad);
    const bool control = name != nullptr && g_str_has_prefix(name, "recv_rtcp_sink_");
    g_free(name);
    if (!control) return;
    auto* held = new std::shared_ptr<callbacks>(*static_cast<std::shared_ptr<callbacks>*>(data));
    handOff(held);
    gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer d) {
          takeOver(d);
          callbacks& cbs = **static_cast<std::shared_ptr<callbacks>*>(d);
          if (cbs.verified.load()) cbs.reports.fetch_add(1);
          handOff(d);
          return GST_PAD_PROBE_OK;
        },
        held,
        [](gpointer d) {
          takeOver(d);
          delete static_cast<std::shared_ptr<callbacks>*>(d);
        });
  }

  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<gstPeer*>(data);
    takeOver(self);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    self->addRemote(pad);
  }

  void addRemote(GstPad* pad) {
    std::function<void(std::shared_ptr<call::RemoteTrack>)> fn;
    {
      std::lock_guard lk(cbs_->mu);
      fn = cbs_->onTrack;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      if (remotes_.size() >= kMaxRemoteTracks) {
        log::Debug("звонок: лишняя дорожка собеседника не читается");
        return;
      }
    }
    GstElement* depay = gst_element_factory_make("rtppcmudepay", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (depay == nullptr || sink == nullptr) {
      if (depay != nullptr) gst_object_unref(depay);
      if (sink != nullptr) gst_object_unref(sink);
      log::Error("звонок: нет элементов rtppcmudepay/appsink");
      return;
    }
    g_object_set(sink, "sync", FALSE, "max-buffers", static_cast<guint>(kRemoteQueue), "drop",
                 TRUE, "emit-signals", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipe_), depay, sink, nullptr);
    gst_element_link(depay, sink);
    gst_element_sync_state_with_parent(sink);
    gst_element_sync_state_with_parent(depay);
    GstPad* in = gst_element_get_static_pad(depay, "sink");
    const GstPadLinkReturn linked = gst_pad_link(pad, in);
    gst_object_unref(in);
    if (linked != GST_PAD_LINK_OK) {
      log::Debug("звонок: дорожка собеседника не связана",
                 {{"err", std::string(gst_pad_link_get_name(linked))}});
      return;
    }
    auto track = std::make_shared<gstRemoteTrack>(sink, cbs_);
    std::lock_guard lk(mu_);
    if (closed_) return;
    remotes_.push_back(track);
    if (!fn) return;
    // The engine reads the track until it ends: a thread of the
    // connection's, never the streaming thread.
    readers_.emplace_back([fn = std::move(fn), track] { fn(track); });
  }

  static constexpr int kConnected = 2;  // GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED

  GstElement* pipe_ = nullptr;
  GstElement* webrtc_ = nullptr;  // owned by pipe_
  GstElement* rtpbin_ = nullptr;  // webrtcbin's own, a reference of ours
  OwnNetworks own_;               // set by build
  std::shared_ptr<callbacks> cbs_;
  std::atomic<int> state_{0};

  std::mutex mu_;
  bool closed_ = false;
  GstElement* src_ = nullptr;  // owned by pipe_
  std::vector<std::string> remoteMids_;
  std::vector<std::shared_ptr<gstRemoteTrack>> remotes_;
  std::vector<std::thread> readers_;
};

class gstStack final : public call::Stack {
 public:
  Result<std::shared_ptr<call::PeerConnection>> NewPeerConnection(
      const call::Configuration& c) override {
    auto p = gstPeer::Make(c);
    if (!p.ok()) return p.error();
    return std::shared_ptr<call::PeerConnection>(std::move(*p));
  }
};

}  // namespace

std::shared_ptr<call::Stack> NewStack() { return std::make_shared<gstStack>(); }

}  // namespace vox::webrtc
