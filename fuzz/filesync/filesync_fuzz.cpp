// Exchange frames from any chat member: each part of an input is a JSON
// text (an object becomes a frame; a part that is not JSON is taken as the
// "b" text of a chunk-data frame) handed to Transfer::Handle over the
// in-memory peer, whose store holds a few chunks, whose send queue already
// holds a job and which downloads a second file. Nothing may crash, the
// tables a member can grow (completions, send jobs, sent records, the
// download's peers and the refusal records, by peers and by bytes) stay
// within their bounds, and no announcement whose size, chunk size and
// chunk list disagree is stored.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "common/fuzz_support.h"
#include "filesync/testing_peer.h"
#include "filesync/transfer.h"

using namespace vox;
using namespace vox::filesync;

namespace {

const std::string kChat = "chat";
const std::string kFile = "f_00000000000000aa";
const std::string kFetched = "f_00000000000000bb";
constexpr size_t kMaxFrames = 64;

std::unique_ptr<Transfer> newTransfer(const std::shared_ptr<testing::FakePeer>& peer) {
  TransferOptions o;
  o.MaxFrameBytes = 4096;
  // The send task is never run: queued chunks stay queued, and the run
  // stays on one thread.
  o.startTask = [](std::function<void()>) { return true; };
  return std::make_unique<Transfer>(peer, std::move(o));
}

void checkBounds(Transfer& t, const download& dl) {
  if (t.TEST_SendJobs() > kMaxSendJobs) fuzz::Die("send jobs past their bound", "");
  if (t.TEST_SentRecords() > kMaxSentRecords) fuzz::Die("sent records past their bound", "");
  if (t.TEST_DoneFiles() > Transfer::kMaxDoneFiles) fuzz::Die("completions past their bound", "");
  {
    std::lock_guard lk(dl.mu);
    if (dl.claims.size() > kMaxPeersPerDownload || dl.respondents.size() > kMaxPeersPerDownload) {
      fuzz::Die("download peers past their bound", "");
    }
  }
  for (const std::string& fid : {kFile, kFetched}) {
    for (const auto& [chunk, peers] : t.deniedBy(fid)) {
      if (peers.size() > kMaxRefusingPeersPerFile) fuzz::Die("refusing peers past their bound", chunk);
    }
  }
  if (t.refusalBytes() > t.maxRefusalBytes()) fuzz::Die("refusal records past their bytes", "");
}

void checkAnnounced(Transfer& t, testing::FakePeer& peer) {
  for (const auto& [id, rec] : peer.files()) {
    // Blind records carry no size; the rest were checked at the entry.
    if (rec.EK.empty() && rec.ChunkSize == 0) continue;
    if (id == kFile || id == kFetched) continue;
    if (std::string fault = t.announcementFault(rec.Size, rec.ChunkSize, rec.Chunks.size());
        !fault.empty()) {
      fuzz::Die("an announcement that does not add up was stored", fault);
    }
  }
}

void WriteSeeds() {
  const std::string to = R"("to":[{"d":"did:key:zSelf","f":0,"n":2},{"d":"did:key:zSelf","dv":"x","f":1,"n":1e300}])";
  fuzz::WriteSeed("request", R"({"T":"BRQ","S":"did:key:zA","D":"1","fid":")" + kFile +
                                 R"(","need":["c1","c2","zz","c1"]})");
  fuzz::WriteSeed("beacon_then_done",
                  R"({"T":"BRA","S":"did:key:zA","fid":")" + kFile + R"(","need":["c1","c2",7,""],)" +
                      to + "}" + fuzz::kSep + R"({"T":"BRC","S":"did:key:zA","fid":")" + kFile +
                      R"("})" + fuzz::kSep + R"({"T":"BRQ","S":"did:key:zA","fid":")" + kFile +
                      R"(","need":["c2"],"to":"x"})");
  fuzz::WriteSeed("data", R"({"T":"BRS","S":"did:key:zA","fid":")" + kFile +
                              R"(","bchunks":[{"h":"c9","d":"AAAA"},{"h":5}]})" + fuzz::kSep +
                              "not json at all");
  fuzz::WriteSeed("fetched", R"({"T":"BSC","S":"did:key:zB","D":"2","fid":")" + kFetched +
                                 R"(","claim":["c7","c9"]})" + fuzz::kSep +
                                 R"({"T":"BRS","S":"did:key:zB","fid":")" + kFetched +
                                 R"(","bchunks":[{"h":"c7","d":"b25l"}]})" + fuzz::kSep +
                                 R"({"T":"BRN","S":"did:key:zC","fid":")" + kFetched +
                                 R"(","absent":["c8","c8",""]})");
  fuzz::WriteSeed("others", R"({"T":"BSC","S":"did:key:zB","fid":")" + kFile +
                                R"(","claim":["c1"]})" + fuzz::kSep +
                                R"({"T":"BRN","S":"did:key:zB","fid":")" + kFile +
                                R"(","absent":["c1"]})" + fuzz::kSep + R"({"T":null})" +
                                fuzz::kSep + R"([1,2])");
  fuzz::WriteSeed("announce", std::string(R"({"T":"FA","S":"did:key:zB","f":{"id":"f_1","size":1,"chunkSize":2304,"chunks":["a","b","c"]}})") +
                                  fuzz::kSep +
                                  R"({"T":"FA","S":"did:key:zB","f":{"id":"f_2","size":3000,"chunkSize":2304,"ek":"x","chunks":["a","b"]}})");
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto peer = std::make_shared<testing::FakePeer>();
  peer->setIdentity("did:key:zSelf", "dev");
  peer->putChunk("c1", "one");
  peer->putChunk("c2", std::string(5000, 'x'));  // above the frame limit
  storage::FileRecord served;
  served.FileID = kFile;
  served.ChatID = kChat;
  served.Chunks = {"c1", "c2"};
  peer->put(served);
  auto t = newTransfer(peer);
  t->queueSend(kChat, kFile, "did:key:zA 1", {"c1", "c2"});
  storage::FileRecord rec;
  rec.FileID = kFetched;
  rec.ChatID = kChat;
  rec.Chunks = {"c7", "c8"};
  peer->put(rec);
  DownloadPtr dl = t->openDownload(kChat, kFetched, rec.Chunks);

  const auto parts =
      fuzz::Split(std::string_view(reinterpret_cast<const char*>(data), size), kMaxFrames);
  for (std::string_view part : parts) {
    json::ParseOptions po;
    po.keep_number_text = true;
    Result<json::Value> v = json::Parse(part, po);
    if (v.ok()) {
      (void)t->Handle(kChat, *v, "");
    } else {
      json::Value f = json::Value::MakeObject();
      f.Set("T", "BRS");
      f.Set("S", "did:key:zA");
      f.Set("fid", kFile);
      (void)t->Handle(kChat, f, std::string(part));
    }
    checkBounds(*t, *dl);
  }
  checkAnnounced(*t, *peer);
  t->closeDownload(kFetched, dl.get());
  t->Stop();
  return 0;
}
