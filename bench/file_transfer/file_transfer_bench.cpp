// The file transfer's costs against bare baselines, in interleaved rounds:
//
//   seal: a file held in memory through EncryptStream (2 MiB chunks, as
//         SelectChunkSize gives a file this large), with a sink that keeps
//         nothing, against the same chunking done directly with OpenSSL's
//         EVP: SHA-256 of each plaintext chunk, AES-256-GCM seal, SHA-256
//         of the sealed chunk, buffers reused.
//   move: the same file announced on node A and downloaded by node B over
//         the loopback network (real envelopes, the file lane, chunk files
//         in a temporary folder, one 2 MiB chunk per "BRS" frame), then
//         assembled; set against the bare seal rate of the same round.
//         Both nodes run on the node's own store stack (the SQL store,
//         the composite of chunk files and the sealed layer over them,
//         under a seal key, as store::OpenNodeStack opens it).
//         Both nodes share this process, which takes the allocator
//         settings of vox-dozaz (base/large_buffers.h).
//
// Each figure is the median of the rounds with the lowest and highest.
//
//   vox_file_transfer_bench [-mib N] [-rounds R] [-v]
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/large_buffers.h"
#include "base/log.h"
#include "base/reader.h"
#include "bench/rounds.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/files/testing_files.h"
#include "file/cipher.h"
#include "filesync/transfer.h"
#include "protocol/envelope.h"

namespace vox::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct options {
  int mib = 256;
  int rounds = 5;
  bool verbose = false;
};

bool parse(int argc, char** argv, options& o) {
  return parseFlags(argc, argv, {{"-mib", &o.mib}, {"-rounds", &o.rounds}}, &o.verbose,
                    "[-mib N] [-rounds R] [-v]");
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The least work that gives the chunk ids EncryptStream gives: per chunk a
// plaintext hash, a seal and a hash of the sealed bytes, into reused
// buffers.
double bareSeal(const std::string& plain, int chunkSize) {
  unsigned char key[32], iv[12], tag[16], digest[32];
  std::memset(key, 7, sizeof key);
  std::memset(iv, 9, sizeof iv);
  std::vector<unsigned char> sealed(static_cast<size_t>(chunkSize) + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  auto sha = [&](const unsigned char* p, size_t n) {
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    EVP_DigestUpdate(md, p, n);
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
  };
  const auto start = Clock::now();
  for (size_t off = 0; off < plain.size(); off += static_cast<size_t>(chunkSize)) {
    const size_t n = std::min(plain.size() - off, static_cast<size_t>(chunkSize));
    const auto* p = reinterpret_cast<const unsigned char*>(plain.data() + off);
    sha(p, n);
    iv[0] = static_cast<unsigned char>(off >> 21);
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, sealed.data(), &len, p, static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, sealed.data() + len, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    std::memcpy(sealed.data() + len + fin, tag, 16);
    sha(sealed.data(), static_cast<size_t>(len + fin) + 16);
  }
  const double s = seconds(Clock::now() - start);
  EVP_MD_CTX_free(md);
  EVP_CIPHER_CTX_free(ctx);
  if (digest[0] == 0 && digest[1] == 0 && digest[2] == 0 && digest[3] == 0) std::fputc(' ', stderr);
  return s;
}

double streamSeal(const std::string& plain, int chunkSize) {
  StringReader r(plain);
  const auto start = Clock::now();
  auto res = file::EncryptStream(r, static_cast<int64_t>(plain.size()), chunkSize,
                                 [](int64_t, const std::string&, std::string) { return Error(); });
  const double s = seconds(Clock::now() - start);
  if (!res.ok()) {
    std::fprintf(stderr, "EncryptStream: %s\n", res.error().text().c_str());
    std::exit(1);
  }
  return s;
}

struct moved {
  double seconds = 0;
  int64_t frames = 0;  // chunk-data frames that reached B
  int64_t bytes = 0;   // envelope bytes of every exchange frame A and B sent
};

template <class F>
bool within(F f, std::chrono::seconds bound) {
  auto until = Clock::now() + bound;
  while (!f()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

[[noreturn]] void die(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
  std::exit(1);
}

// A announces the file (not timed) and B downloads and assembles it.
moved moveOnce(const std::string& plain) {
  using namespace engine;
  using namespace engine::testing;
  auto hub = std::make_shared<LoopbackHub>();
  // Each on the node's own stack: the sealed layer over the chunk files.
  fileNode a("A", true, true), b("B", true, true);
  auto netA = hub->Join(), netB = hub->Join();
  // The kit keeps only counts: a copy of every frame would cost the sender
  // a fresh multi-megabyte buffer per chunk, which no transport pays.
  netA->KeepSentTexts(false);
  netB->KeepSentTexts(false);
  a.node->AttachTransport(netA);
  b.node->AttachTransport(netB);
  netA->Authorise();
  netB->Authorise();
  auto chat = createChat(*a.node, "default", "bench", "", "group", "basic", "open", "");
  if (!chat.ok()) die("chat", chat.error());
  auto link = CreateInvite(*a.node, *chat, "https://vox.example", KeySharingGrant{"invite", true});
  if (!link.ok()) die("invite", link.error());
  if (auto j = JoinByInvite(*b.node, *link); !j.ok()) die("join", j.error());
  if (!within([&] { return b.sql->ListIntroductions(*chat).value().size() == 2 &&
                           a.sql->ListIntroductions(*chat).value().size() == 2; },
              std::chrono::seconds(30))) {
    die("join", Error::New("seats did not meet"));
  }
  filesync::AnnounceOptions ao;
  ao.Size = static_cast<int64_t>(plain.size());
  auto announced = a.node->files()->AnnounceStreamWith(
      *chat, "bench.bin", "application/octet-stream", std::make_unique<StringReader>(plain),
      std::move(ao));
  if (!announced.ok()) die("announce", announced.error());
  if (auto p = a.node->Publish(*chat, "FA", announced->Payload); !p.ok()) die("FA", p.error());
  const std::string fid = announced->FileID;
  if (!within([&] { return b.store().GetFile(fid).value().has_value(); },
              std::chrono::seconds(30))) {
    die("FA", Error::New("the announcement did not arrive"));
  }
  std::atomic<int64_t> frames{0};
  hub->SetFilter([&](const protocol::Envelope& env, const LoopbackNetwork*, const LoopbackNetwork*) {
    if (env.Cl == "b") ++frames;
    return 1;
  });
  const int64_t sentA = netA->sentBytes(), sentB = netB->sentBytes();
  const auto start = Clock::now();
  auto got = b.node->files()->Download(*chat, fid, std::chrono::seconds(120));
  moved m;
  m.seconds = seconds(Clock::now() - start);
  if (!got.ok()) die("download", got.error());
  if (*got != plain) die("download", Error::New("the plaintext differs"));
  m.frames = frames.load();
  m.bytes = netA->sentBytes() - sentA + netB->sentBytes() - sentB;
  return m;
}

void print(const char* name, const std::vector<double>& rates) {
  summary s = summarise(rates);
  std::printf("%-34s %9.1f MB/s  (%.1f … %.1f)\n", name, s.median, s.low, s.high);
}

void printRatio(const char* name, const std::vector<double>& ratios) {
  summary s = summarise(ratios);
  std::printf("%-34s %9.3f       (%.3f … %.3f)\n", name, s.median, s.low, s.high);
}

int run(const options& o) {
  if (!o.verbose) log::SetLevel(log::Level::kError);
  const size_t size = static_cast<size_t>(o.mib) * 1024 * 1024;
  std::string plain(size, '\0');
  std::mt19937_64 gen(1);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = gen();
    std::memcpy(&plain[i], &v, 8);
  }
  const int chunkSize = file::SelectChunkSize(static_cast<int64_t>(size));
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("file %d MiB, chunks of %d bytes, %d rounds\n", o.mib, chunkSize, o.rounds);

  std::vector<double> bare, stream, sealRatio;
  for (int r = 0; r < o.rounds; ++r) {
    const double b = mb / bareSeal(plain, chunkSize);
    const double s = mb / streamSeal(plain, chunkSize);
    bare.push_back(b);
    stream.push_back(s);
    sealRatio.push_back(s / b);
  }
  print("seal: bare EVP", bare);
  print("seal: EncryptStream", stream);
  printRatio("seal: EncryptStream / bare", sealRatio);

  std::vector<double> move, moveRatio;
  int64_t frames = 0, bytes = 0;
  for (int r = 0; r < o.rounds; ++r) {
    const double b = mb / bareSeal(plain, chunkSize);
    const moved m = moveOnce(plain);
    move.push_back(mb / m.seconds);
    moveRatio.push_back((mb / m.seconds) / b);
    frames = m.frames;
    bytes = m.bytes;
  }
  print("move: A to B, assembled", move);
  printRatio("move / bare seal", moveRatio);
  std::printf("move: last round %lld chunk-data frames, %.1f MB of envelopes sent\n",
              static_cast<long long>(frames), static_cast<double>(bytes) / 1e6);
  std::printf("move: envelope bytes per file byte     %.2f\n",
              static_cast<double>(bytes) / static_cast<double>(size));
  // The figures mean little on a busy machine: say how busy it was.
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("machine load: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  }
  return 0;
}

}  // namespace
}  // namespace vox::bench

int main(int argc, char** argv) {
  // The node's own allocator settings (vox-dozaz): the move is measured as
  // the node runs it.
  vox::KeepLargeBuffers();
  vox::bench::options o;
  if (!vox::bench::parse(argc, argv, o)) return 2;
  return vox::bench::run(o);
}
