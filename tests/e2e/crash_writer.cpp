// The crash test's writer: opens the store stack over a data directory and
// writes from several threads until it is killed, printing one line on
// standard output after each write that returned (and so must survive):
//
//   env <chat> <id>        an envelope
//   batch <chat> <id>...   envelopes of one batch, marked delivered
//   key <chat> <id>        a sealed chat key (a synced write)
//   file <chat> <id>       a chunk file (some stored in batches of three) and a
//                          file record with sealed keys
//   row <chat> <id>        a sealed timeline row
//   live <chat> <id>       a live envelope through the engine and its commit
//                          queue (shared commits, some handed on ahead and
//                          acknowledged from their outcome, after the
//                          commit), delivered with its sealed timeline row
//
// Usage: vox_crash_writer DIR RUN THREADS. RUN makes the ids of this run
// unique; a failed write ends the program with its error on standard error.
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "crash_stack.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/testing_rows.h"
#include "engine/safety/quarantine.h"
#include "storage/blob_batch.h"

namespace vox::crashtest {
namespace {

// One whole line per write(2): lines of the threads never interleave.
void ack(const std::string& line) {
  const std::string out = line + "\n";
  if (::write(STDOUT_FILENO, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
    std::_Exit(3);
  }
}

[[noreturn]] void fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "crash writer: %s: %s\n", what.c_str(), err.text().c_str());
  std::_Exit(2);
}

// Opens a live envelope as the node's decoder would: a message with its
// text.
class liveDecoder final : public engine::Decoder {
 public:
  Result<engine::Event> Decode(const storage::RawEnvelope& raw) override {
    engine::Event ev;
    ev.ID = raw.EnvelopeID;
    ev.ChatID = raw.ChatID;
    ev.TS = raw.TS;
    ev.Type = "M";
    ev.Sender = "did:x";
    ev.Text = Payload(raw.EnvelopeID);
    ev.Meta = json::Value::MakeObject();
    return ev;
  }
};

void writer(Stack& stack, engine::Engine& engine, const std::string& run, int thread) {
  const std::string chat = "chat-" + std::to_string(thread);
  storage::Store& top = *stack.sealed;
  storage::BatchWriter* batches = storage::DirectBatchWriter(stack.composite.get());
  int64_t ts = 1;
  for (int i = 0;; ++i) {
    const std::string id = run + "-" + std::to_string(thread) + "-" + std::to_string(i);
    ++ts;
    if (i % 7 >= 5) {
      // The engine's live roads: one answers once committed, the other may
      // answer first and is acknowledged from its outcome.
      storage::RawEnvelope raw{id, chat, ts, EnvelopeJSON(id), "recv", "", ""};
      if (i % 7 == 5) {
        if (Error err = engine.HandleLive(raw)) fail("live " + id, err);
        ack("live " + chat + " " + id);
      } else {
        engine.HandleLiveAhead(raw, engine.decoder().Decode(raw), [chat, id](const Error& err) {
          if (err) fail("live " + id, err);
          ack("live " + chat + " " + id);
        });
      }
      continue;
    }
    switch (i % 7) {
      case 0: {
        storage::RawEnvelope env{id, chat, ts, EnvelopeJSON(id), "recv", "M", "did:x"};
        if (Error err = top.SaveRawEnvelope(env)) fail("envelope " + id, err);
        ack("env " + chat + " " + id);
        break;
      }
      case 1: {
        // Envelopes only: the batch runs below the sealed layer, where
        // nothing is sealed.
        std::vector<std::string> ids = {id + "a", id + "b", id + "c"};
        Error err = batches->RunBatch([&](storage::Store& tx) -> Error {
          for (const std::string& e : ids) {
            storage::RawEnvelope env{e, chat, ts, EnvelopeJSON(e), "recv", "M", "did:x"};
            VOX_RETURN_IF_ERROR(tx.SaveRawEnvelope(env));
            VOX_RETURN_IF_ERROR(tx.MarkEnvelopeDelivered(chat, e));
          }
          return Error();
        });
        if (err) fail("batch " + id, err);
        ack("batch " + chat + " " + ids[0] + " " + ids[1] + " " + ids[2]);
        break;
      }
      case 2: {
        storage::ChatKey key;
        key.ID = id;
        key.ChatID = chat;
        key.Type = "content";
        key.JWK = KeyJWK(id);
        key.Version = ts;
        if (Error err = top.SaveChatKey(key)) fail("key " + id, err);
        ack("key " + chat + " " + id);
        break;
      }
      case 3: {
        // Every other time three files whose chunks go to disk in one
        // batch, as the file lane stores a run of arriving chunks.
        std::vector<std::string> ids = {id};
        if (i % 10 == 8) ids = {id + "a", id + "b", id + "c"};
        std::vector<storage::BlobChunk> chunks;
        for (const std::string& f : ids) chunks.push_back({ChunkID(f), ChunkData(f)});
        size_t stored = 0;
        if (Error err = storage::SaveBlobChunks(top, chunks, stored)) fail("chunk " + id, err);
        for (const std::string& fid : ids) {
          storage::FileRecord f;
          f.FileID = fid;
          f.ChatID = chat;
          f.Name = "f.bin";
          f.MIME = "application/octet-stream";
          f.Size = 3000;
          f.EK = FileKey(fid);
          f.IV = FileIV(fid);
          f.Chunks = {ChunkID(fid)};
          f.TS = ts;
          if (Error err = top.SaveFile(f)) fail("file " + fid, err);
          ack("file " + chat + " " + fid);
        }
        break;
      }
      case 4: {
        storage::TimelineEvent ev;
        ev.ChatID = chat;
        ev.EventID = id;
        ev.Pos = ts;
        ev.TS = ts;
        ev.Type = "M";
        ev.InTimeline = true;
        ev.Payload = Payload(id);
        if (Error err = top.PutTimelineEvent(ev)) fail("row " + id, err);
        ack("row " + chat + " " + id);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace vox::crashtest

int main(int argc, char** argv) {
  using namespace vox::crashtest;
  if (argc != 4) {
    std::fprintf(stderr, "usage: vox_crash_writer DIR RUN THREADS\n");
    return 64;
  }
  // Never outlive the test that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) return 1;
  const std::string dir = argv[1], run = argv[2];
  const int threads = std::atoi(argv[3]);
  auto stack = OpenStack(dir);
  if (!stack.ok()) fail("open", stack.error());
  for (int t = 0; t < threads; ++t) {
    vox::storage::Chat chat;
    chat.ID = "chat-" + std::to_string(t);
    if (vox::Error err = (*stack)->sealed->UpsertChat(chat)) fail("chat", err);
  }
  // The engine over the stack's top, as the node runs it.
  vox::storage::Store* top = (*stack)->top();
  auto engine = vox::engine::Engine::New(top, std::make_shared<liveDecoder>(),
                                         {std::make_shared<vox::engine::testing::messageRows>(top)});
  engine->WithQuarantine(std::make_shared<vox::engine::StoreQuarantine>(top));
  if (!engine->writesBatches()) fail("engine", vox::Error::New("no batches on the node's stack"));
  ack("open");
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] { writer(**stack, *engine, run, t); });
  }
  for (auto& w : workers) w.join();
  return 0;
}
