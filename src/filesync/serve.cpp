// The serving side of the chunk exchange: the dispatcher of received
// exchange frames, answering requests and beacons with a refusal, a claim
// and queued chunk data, and completions. Everything here runs on the
// engine's file-exchange lane, one frame at a time.
#include <cmath>
#include <unordered_map>

#include "base/log.h"
#include "filesync/frames.h"
#include "filesync/transfer.h"

namespace vox::filesync {

namespace {

// num of v truncated toward zero, false when it is not finite or does not
// fit a signed 64-bit integer.
bool wholeNumber(const json::Value& v, int64_t* out) {
  double d = num(v);
  if (!std::isfinite(d)) return false;
  double t = std::trunc(d);
  constexpr double lo = -9223372036854775808.0;  // -2^63
  if (t < lo || t >= -lo) return false;
  *out = static_cast<int64_t>(t);
  return true;
}

// The member a frame is counted against: its "S" (the signer's DID, which
// the engine put there), else its peer key.
std::string memberOf(const json::Value& frame) {
  std::string s = str(frame.Get("S"));
  return s.empty() ? peerOf(frame) : s;
}

json::Array textList(const std::vector<std::string>& ids) {
  json::Array out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.emplace_back(id);
  return out;
}

}  // namespace

Error Transfer::Handle(const std::string& chatID, const json::Value& frame,
                       const std::string& attachment, bool more) {
  const json::Value* t = frame.IsObject() ? &frame.Get("T") : nullptr;
  if (t != nullptr && t->IsString() && t->str() == kFrameData) {
    return handleBRS(chatID, frame, attachment, more);
  }
  // Every other frame is handled with the chunks before it stored: a
  // request must not be refused a chunk that came just before it. A store
  // task stores on by itself: only a request or a beacon waits for it.
  const bool asks = t != nullptr && t->IsString() &&
                    (t->str() == kFrameRequest || t->str() == kFrameBeacon);
  Error stored = !storeTask_ || asks ? drainStores() : Error();
  Error err;
  if (t != nullptr && t->IsString()) {
    const std::string& type = t->str();
    if (type == kFrameBeacon) err = serve(chatID, frame, true);
    else if (type == kFrameComplete) err = handleBRC(chatID, frame);
    else if (type == kFrameRefusal) err = handleBRN(chatID, frame);
    else if (type == kFrameRequest) err = serve(chatID, frame, false);
    else if (type == kFrameClaim) err = handleBSC(chatID, frame);
    else if (type == "FA") err = HandleFA(chatID, frame, 0);
    else if (type == "FD") err = HandleFD(chatID, frame);
    else if (type == "FI") err = HandleFI(chatID, frame);
  }
  if (!err) return stored;
  if (stored) log::Error("обмен файлами: куски не сохранены", {{"err", stored}});
  return err;
}

Error Transfer::serve(const std::string& chatID, const json::Value& frame, bool beacon) {
  const std::string fid = str(frame.Get("fid"));
  std::vector<std::string> need = strList(frame.Get("need"));
  if (fid.empty() || need.empty()) return {};
  // Our requesters ask for a window of ids at a time; a longer list is cut
  // so that no member's request buys a refusal of its whole length from
  // every device of the chat.
  if (need.size() > kMaxServedIDs) need.resize(kMaxServedIDs);
  const std::string did = peer_->DID();
  const std::string device = peer_->Device();
  if (isOwnFrame(frame, did, device)) return {};
  const std::string peer = peerOf(frame);
  // What is sent is counted per member, by the DID its envelope was signed
  // with: the device id beside it is the member's own word, and a made-up
  // one per request would buy a whole file each.
  const std::string member = memberOf(frame);
  // A request opens a new download: the requester lacks chunks again (it
  // may have reclaimed them), whatever it said before. One sender's frames
  // arrive in order, so its own older "enough" never follows its request.
  if (!beacon) clearDone(fid, peer);
  if (alreadyDone(fid, peer)) return {};
  // A device never serves a file it is still fetching itself.
  if (download(fid)) return {};

  // Only chunks of the file the frame names, announced in the chat the
  // frame came from, are ours to serve: anything else is refused as not
  // held, so a member learns nothing of other files and cannot have them
  // published here. Presence is one store question, never a chunk read.
  std::unordered_map<std::string, bool> held;
  bool any = false;
  if (auto rec = servable(chatID, fid)) {
    std::set<std::string> ofFile(rec->Chunks.begin(), rec->Chunks.end());
    std::vector<std::string> ask;
    for (const auto& c : need) {
      if (ofFile.count(c) && held.try_emplace(c, false).second) ask.push_back(c);
    }
    for (const auto& [id, has] : hasChunks(ask)) {
      if (auto it = held.find(id); it != held.end()) it->second = has;
      any = any || has;
    }
  }
  if (!any) {
    if (beacon) return {};
    return sendBRN(chatID, fid, need);
  }

  std::vector<std::string> assigned;
  if (const json::Value* to = frame.Find("to")) assigned = assignedTo(need, *to);

  const std::vector<std::string>& candidates = beacon ? assigned : need;
  std::vector<std::string> absent;
  std::vector<std::string> mine;
  for (const auto& c : candidates) {
    if (!held[c]) absent.push_back(c);
  }
  if (!absent.empty()) {
    if (Error err = sendBRN(chatID, fid, absent)) return err;
  }
  for (const auto& c : assigned) {
    if (held[c]) mine.push_back(c);
  }

  if (!beacon) freshRequest(chatID, fid, member, need);
  std::vector<std::string> claim = claimFor(chatID, fid, member, mine);
  json::Value bsc = json::Value::MakeObject();
  bsc.Set("T", std::string(kFrameClaim));
  bsc.Set("S", did);
  bsc.Set("D", device);
  bsc.Set("fid", fid);
  bsc.Set("claim", textList(claim));
  if (Error err = peer_->Publish(chatID, bsc, laneOf(kFrameClaim))) return err;
  if (!mine.empty()) queueSend(chatID, fid, member, mine);
  return {};
}

std::optional<storage::FileRecord> Transfer::servable(const std::string& chatID,
                                                     const std::string& fileID) {
  auto rec = peer_->File(fileID);
  if (!rec || rec->ChatID != chatID || isBroken(*rec)) return std::nullopt;
  return rec;
}

std::vector<std::string> Transfer::assignedTo(const std::vector<std::string>& need,
                                              const json::Value& to) {
  std::vector<std::string> out;
  const std::string did = peer_->DID();
  const std::string device = peer_->Device();
  const int64_t length = static_cast<int64_t>(need.size());
  for (const auto& e : list(to)) {
    if (!e.IsObject()) continue;
    const json::Value& d = e.Get("d");
    if (!d.IsString() || d.str() != did) continue;
    const json::Value& dv = e.Get("dv");
    if (dv.IsString() && !dv.str().empty() && dv.str() != device) continue;
    int64_t f = 0;
    int64_t n = 0;
    if (!wholeNumber(e.Get("f"), &f) || !wholeNumber(e.Get("n"), &n)) continue;
    if (f < 0 || n <= 0 || f >= length) continue;
    const int64_t end = n > length - f ? length : f + n;
    // Overlapping ranges repeat ids; a beacon that repeats the whole list
    // for every entry would otherwise multiply it by its entry count.
    const int64_t room = static_cast<int64_t>(kMaxListEntries) - static_cast<int64_t>(out.size());
    const int64_t take = std::min(end - f, room);
    if (take <= 0) break;
    out.insert(out.end(), need.begin() + f, need.begin() + f + take);
  }
  return out;
}

Error Transfer::sendBRN(const std::string& chatID, const std::string& fileID,
                        const std::vector<std::string>& absent) {
  log::Debug("обмен файлами: этих кусков у меня нет",
             {{"chat", shortID(chatID)}, {"file", shortID(fileID)}, {"chunks", absent.size()}});
  json::Value brn = json::Value::MakeObject();
  brn.Set("T", std::string(kFrameRefusal));
  brn.Set("S", peer_->DID());
  brn.Set("D", peer_->Device());
  brn.Set("fid", fileID);
  brn.Set("absent", textList(absent));
  return peer_->Publish(chatID, brn, laneOf(kFrameRefusal));
}

Error Transfer::handleBRC(const std::string& chatID, const json::Value& frame) {
  const std::string fid = str(frame.Get("fid"));
  const std::string sender = str(frame.Get("S"));
  if (fid.empty() || sender.empty() || isOwnFrame(frame, peer_->DID(), peer_->Device())) {
    return {};
  }
  const std::string peer = peerOf(frame);
  bool full = false;
  {
    std::lock_guard lk(doneMu_);
    auto it = done_.find(fid);
    if (it == done_.end()) {
      while (done_.size() >= kMaxDoneFiles && !doneOrder_.empty()) {
        done_.erase(doneOrder_.front());
        doneOrder_.pop_front();
      }
      it = done_.emplace(fid, std::set<std::string>{}).first;
      doneOrder_.push_back(fid);
    }
    if (it->second.size() < kMaxDonePerFile || it->second.count(peer) > 0) {
      it->second.insert(peer);
    } else {
      full = true;
    }
  }
  if (full) {
    log::Debug("обмен файлами: список сказавших «хватит» полон",
               {{"file", shortID(fid)}, {"limit", kMaxDonePerFile}});
  }
  forgetSent(chatID, fid, memberOf(frame));
  return {};
}

bool Transfer::alreadyDone(const std::string& fileID, const std::string& peer) const {
  std::lock_guard lk(doneMu_);
  auto it = done_.find(fileID);
  return it != done_.end() && it->second.count(peer) > 0;
}

void Transfer::clearDone(const std::string& fileID, const std::string& peer) {
  std::lock_guard lk(doneMu_);
  // The file's entry stays (empty) in its place in the order, so the order
  // never holds a file twice.
  if (auto it = done_.find(fileID); it != done_.end()) it->second.erase(peer);
}

size_t Transfer::TEST_DoneFiles() const {
  std::lock_guard lk(doneMu_);
  return done_.size();
}

}  // namespace vox::filesync
