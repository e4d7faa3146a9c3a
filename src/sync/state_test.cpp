#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "sync/testing_rig.h"

namespace vox::sync {
namespace VOX_FILE_LOCAL {

using namespace testing;

const std::string kKeyA = std::string("did:vox:o") + '\0' + "marks" + '\0' + "0";
const std::string kKeyB = std::string("did:vox:o") + '\0' + "marks" + '\0' + "1";
const std::string kKeyC = std::string("did:vox:o") + '\0' + "pins" + '\0' + "0";

json::Value announceWith(std::map<std::string, std::string> sst) {
  ChunkStateAnnounce csa;
  csa.T = "CSA";
  csa.S = "did:vox:b";
  csa.D = "device-b";
  csa.Cs = BuildChatChunkState({});
  csa.Sst = std::move(sst);
  json::Value v = toMap(csa);
  v.Set("verified", true);
  return v;
}

std::vector<ChunkRequest> requests(const fakePeer& p) {
  std::vector<ChunkRequest> out;
  for (const auto& f : p.frames("CRQ")) out.push_back(*decodeCRQ(f));
  return out;
}

std::vector<ChunkResponse> answers(const fakePeer& p) {
  std::vector<ChunkResponse> out;
  for (const auto& f : p.frames("CRS")) out.push_back(*decodeCRS(f));
  return out;
}

TEST(CollectionState, AnnouncesAreComparedKeyByKey) {
  struct row {
    std::string name;
    std::map<std::string, std::string> local, remote;
    std::vector<std::string> asked;    // "sneed" of the pull
    std::vector<std::string> offered;  // keys of the offer's "spl"
  };
  const row rows[] = {
      {"their side empty: every local key offered",
       {{kKeyA, "ha"}, {kKeyB, "hb"}},
       {},
       {},
       {kKeyA, kKeyB}},
      {"equal entries neither asked nor offered", {{kKeyA, "ha"}}, {{kKeyA, "ha"}}, {}, {}},
      {"a key only they list is asked for, not offered", {}, {{kKeyC, "hc"}}, {kKeyC}, {}},
      {"a differing key is both, keys in byte order",
       {{kKeyB, "x"}, {kKeyA, "x"}},
       {{kKeyB, "y"}, {kKeyA, "y"}},
       {kKeyA, kKeyB},
       {kKeyA, kKeyB}},
      // An empty hash is a chunk without records, the same as absent.
      {"empty hash equals absent", {}, {{kKeyA, ""}}, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig<fullPeer> t;
    t.peer.summary = r.local;
    for (const auto& [k, h] : r.local) t.peer.partitions[k] = {{2, {"id-" + h}}};
    VOX_ASSERT_OK(t.csa(announceWith(r.remote)));
    std::vector<std::string> asked, offered;
    for (const auto& crq : requests(t.peer)) {
      asked.insert(asked.end(), crq.Sneed.begin(), crq.Sneed.end());
      EXPECT_TRUE(crq.D.empty());
      EXPECT_TRUE(crq.Mt.empty());
      EXPECT_EQ(crq.Rid.size(), 32u);
    }
    for (const auto& crs : answers(t.peer)) {
      EXPECT_TRUE(crs.D.empty());
      EXPECT_EQ(crs.Rid, "");
      for (const auto& [k, parts] : crs.Spl) offered.push_back(k);
    }
    EXPECT_EQ(asked, r.asked);
    EXPECT_EQ(offered, r.offered);
    // The local summary walks every record of the chat: one announce
    // reads it once for both the pull and the offer.
    EXPECT_EQ(t.peer.announceCalls, 1u);
  }

  // A flood of announces that each differ both ways buys one summary each.
  {
    rig<fullPeer> flooded;
    flooded.peer.summary = {{kKeyA, "ha"}};
    flooded.peer.partitions[kKeyA] = {{1, {"r"}}};
    for (int i = 0; i < 20; ++i) {
      VOX_ASSERT_OK(flooded.csa(announceWith({{kKeyB, "h" + std::to_string(i)}})));
    }
    EXPECT_EQ(flooded.peer.announceCalls, 20u);
  }

  // A node that is only leaving compares nothing; a closed gate offers
  // nothing but still asks.
  rig<fullPeer> leaving;
  leaving.peer.participation[kChat] = "leaving";
  leaving.peer.summary = {{kKeyA, "ha"}};
  VOX_ASSERT_OK(leaving.csa(announceWith({{kKeyB, "hb"}})));
  EXPECT_TRUE(leaving.peer.sent.empty());

  rig<fullPeer> gated;
  gated.peer.mayServe = false;
  gated.peer.summary = {{kKeyA, "ha"}};
  gated.peer.partitions[kKeyA] = {{1, {"r"}}};
  VOX_ASSERT_OK(gated.csa(announceWith({{kKeyB, "hb"}})));
  EXPECT_EQ(requests(gated.peer).size(), 1u);
  EXPECT_TRUE(answers(gated.peer).empty());

  // Without the node's state ability nothing happens.
  rig<peerWith<knowing, tagged>> bare;
  VOX_ASSERT_OK(bare.csa(announceWith({{kKeyB, "hb"}})));
  EXPECT_TRUE(bare.peer.sent.empty());
}

TEST(CollectionState, ServingPartitionsAndRecords) {
  rig<fullPeer> t;
  t.peer.partitions[kKeyA] = {{3, {"c", "a"}}, {12, {"b"}}};
  ChunkRequest crq;
  crq.T = "CRQ";
  crq.S = "did:vox:b";
  crq.Rid = "0123456789abcdef0123456789abcdef";
  crq.Sneed = {kKeyA, kKeyB};  // kKeyB holds no records: no entry
  for (int i = 0; i < 600; ++i) crq.Sids.push_back(R"({"r":)" + std::to_string(i) + "}");
  json::Value fields = toMap(crq);
  fields.Set("verified", true);
  VOX_ASSERT_OK(t.csa(fields));
  auto got = answers(t.peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Rid, crq.Rid);
  EXPECT_EQ(got[0].Spl, (std::map<std::string, std::map<std::string, std::vector<std::string>>>{
                            {kKeyA, {{"3", {"a", "c"}}, {"12", {"b"}}}}}));
  // The fake serves each id as its own record.
  ASSERT_EQ(got[0].Srec.size(), 500u);
  EXPECT_EQ(got[0].Srec[499], *json::Parse(R"({"r":499})"));
  EXPECT_TRUE(got[0].More);
  EXPECT_EQ(t.peer.frames("CRS")[0].Find("D"), nullptr);

  // A stored record that is not JSON is left out, not the whole answer.
  t.peer.sent.clear();
  crq.Sneed.clear();
  crq.Sids = {"{torn", R"({"r":1})"};
  VOX_ASSERT_OK(t.csa(toMap(crq)));
  got = answers(t.peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Srec, std::vector<json::Value>{*json::Parse(R"({"r":1})")});

  // Nothing to give still answers, with "chunks" [] and no "spl".
  t.peer.sent.clear();
  t.clock.Advance(std::chrono::seconds(1));
  crq.Sneed = {kKeyB};
  crq.Sids.clear();
  VOX_ASSERT_OK(t.csa(toMap(crq)));
  ASSERT_EQ(t.peer.sent.size(), 1u);
  EXPECT_EQ(*json::Marshal(t.peer.sent[0].fields),
            R"({"T":"CRS","S":"did:vox:self","rid":"0123456789abcdef0123456789abcdef",)"
            R"("chunks":[]})");

  // A chat this node has left behind answers nothing, gate or not.
  rig<fullPeer> departed;
  departed.peer.participation[kChat] = "departed";
  crq.Sneed = {kKeyA};
  departed.peer.partitions[kKeyA] = {{3, {"a"}}};
  VOX_ASSERT_OK(departed.csa(toMap(crq)));
  EXPECT_TRUE(departed.peer.sent.empty());
}

// A "sneed" list is the asker's to fill: repeats are listed once, no
// more than a bounded number of chunks per answer, and the same request
// again within its repeat reads nothing.
TEST(CollectionState, AFloodOfChunkKeysBuysBoundedWork) {
  rig<fullPeer> t;
  t.peer.partitions[kKeyA] = {{3, {"a"}}};
  ChunkRequest crq;
  crq.T = "CRQ";
  crq.S = "did:vox:b";
  crq.Rid = "0123456789abcdef0123456789abcdef";
  for (int i = 0; i < 20000; ++i) crq.Sneed.push_back(kKeyA);
  for (int i = 0; i < 1000; ++i) crq.Sneed.push_back(kKeyA + std::to_string(i));
  json::Value fields = toMap(crq);
  fields.Set("verified", true);
  VOX_ASSERT_OK(t.csa(fields));
  EXPECT_EQ(t.peer.partitionCalls, 64u);
  auto got = answers(t.peer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Spl.count(kKeyA), 1u);

  // Repeats list nothing more until the repeat is over; other keys wait
  // out the interval only.
  for (int i = 0; i < 5; ++i) VOX_ASSERT_OK(t.csa(fields));
  EXPECT_EQ(t.peer.partitionCalls, 64u);
  t.clock.Advance(std::chrono::seconds(1));
  VOX_ASSERT_OK(t.csa(fields));
  EXPECT_EQ(t.peer.partitionCalls, 64u);
  ChunkRequest other = crq;
  other.Sneed = {kKeyB};
  VOX_ASSERT_OK(t.csa(toMap(other)));
  EXPECT_EQ(t.peer.partitionCalls, 65u);
  t.clock.Advance(Reconciler::kStateListingRepeat);
  VOX_ASSERT_OK(t.csa(fields));
  EXPECT_EQ(t.peer.partitionCalls, 129u);
}

// A peer catching up announces every 2 s, its summary differing each time.
// Each announce used to buy a listing of every record of the key (a read
// of them all and a frame of all their ids) and a request for the peer's
// own listing; on a slow machine the lister fell minutes behind, and the
// answers the catch-up waited for queued behind the listings. Now one
// listing each way per repeat; the ids asked for are still served.
TEST(CollectionState, APeerAnnouncingFasterThanItIsListedBuysOneListing) {
  rig<fullPeer> t;
  t.peer.summary = {{kKeyA, "ours"}};
  for (int i = 0; i < 2000; ++i) {
    t.peer.partitions[kKeyA][i % 16].push_back("r" + std::to_string(i));
  }
  auto listingsSent = [&] {
    size_t n = 0;
    for (const auto& crs : answers(t.peer)) n += crs.Spl.empty() ? 0 : 1;
    return n;
  };
  auto listingsAsked = [&] {
    size_t n = 0;
    for (const auto& crq : requests(t.peer)) n += crq.Sneed.empty() ? 0 : 1;
    return n;
  };
  for (int i = 0; i < 10; ++i) {
    VOX_ASSERT_OK(t.csa(announceWith({{kKeyA, "theirs-" + std::to_string(i)}})));
    t.clock.Advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(listingsSent(), 1u);
  EXPECT_EQ(listingsAsked(), 1u);
  EXPECT_EQ(t.peer.partitionCalls, 1u);
  // Its own request for the listing is answered, once, though the offer
  // went out (one it had no request open for is dropped at its door); its
  // batches of ids are answered all the while.
  auto ask = [&](std::vector<std::string> keys, std::vector<std::string> ids) {
    ChunkRequest crq;
    crq.T = "CRQ";
    crq.S = "did:vox:b";
    crq.Rid = "0123456789abcdef0123456789abcdef";
    crq.Sneed = std::move(keys);
    crq.Sids = std::move(ids);
    json::Value fields = toMap(crq);
    fields.Set("verified", true);
    return t.csa(fields);
  };
  VOX_ASSERT_OK(ask({kKeyA}, {}));
  t.clock.Advance(std::chrono::seconds(2));
  VOX_ASSERT_OK(ask({kKeyA}, {}));
  EXPECT_EQ(listingsSent(), 2u);
  VOX_ASSERT_OK(ask({}, {R"({"r":1})", R"({"r":2})"}));  // the fake serves each id as its record
  auto got = answers(t.peer);
  EXPECT_EQ(got.back().Srec.size(), 2u);
  EXPECT_TRUE(got.back().Spl.empty());

  // Past the repeat the key is listed, and asked for, once more.
  t.clock.Advance(Reconciler::kStateListingRepeat);
  for (int i = 0; i < 3; ++i) {
    VOX_ASSERT_OK(t.csa(announceWith({{kKeyA, "later-" + std::to_string(i)}})));
    t.clock.Advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(listingsSent(), 3u);
  EXPECT_EQ(listingsAsked(), 2u);
}

// The logs agree and the collection state does not: this side announces
// back, once per re-announce gap, so that the other side compares and asks.
// An offer it had no request open for was dropped at its door, and with
// nothing announced back a device that came back never asked.
TEST(CollectionState, DifferingStateIsAnnouncedBack) {
  rig<fullPeer> t;
  t.own({{"e1", kMar1, "M"}});
  t.peer.summary = {{kKeyA, "ours"}};
  t.peer.partitions[kKeyA] = {{1, {"r"}}};
  auto announce = [&](const std::string& hash) {
    json::Value v = csaFrom("did:vox:b", "device-b", stateOf(events({{"e1", kMar1, "M"}})),
                            kMar1 / 1000);
    json::Value sst = json::Value::MakeObject();
    sst.Set(kKeyA, hash);
    v.Set("sst", sst);
    return t.csa(v);
  };
  for (int i = 0; i < 6; ++i) {
    VOX_ASSERT_OK(announce("theirs"));
    t.clock.Advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(t.peer.frames("CSA").size(), 2u);  // at 0 s and 10 s

  // Once the state agrees, nothing more.
  t.clock.Advance(std::chrono::seconds(20));
  VOX_ASSERT_OK(announce("ours"));
  EXPECT_EQ(t.peer.frames("CSA").size(), 2u);
}

TEST(CollectionState, PartitionsAskForTheMissingIdsAndRecordsAreReplayed) {
  rig<fullPeer> t;
  t.peer.partitions[kKeyA] = {{7, {"b"}}};
  ChunkResponse crs;
  crs.T = "CRS";
  crs.S = "did:vox:b";
  crs.Spl[kKeyA] = {{"1", {"c", "a"}}, {"7", {"b"}}};
  crs.Spl[kKeyC] = {{"0", {"d"}}};
  crs.More = true;
  VOX_ASSERT_OK(t.csa(toMap(crs)));
  auto asked = requests(t.peer);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Sids, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_TRUE(asked[0].Need.empty());
  EXPECT_EQ(t.peer.sent[0].fields.Find("need")->size(), 0u);
  EXPECT_TRUE(t.peer.frames("CSA").empty());  // "more" of state parts is not acted on

  // Records are replayed in order; nothing is asked when all are held.
  t.peer.sent.clear();
  ChunkResponse recs;
  recs.T = "CRS";
  recs.S = "did:vox:b";
  recs.Rid = asked[0].Rid;
  recs.Srec = {*json::Parse(R"({"id":"r1","x":"<"})"), *json::Parse(R"({"id":"r2"})")};
  recs.Spl[kKeyA] = {{"7", {"b"}}};
  VOX_ASSERT_OK(t.csa(toMap(recs)));
  EXPECT_EQ(t.peer.received,
            (std::vector<std::vector<std::string>>{{R"({"id":"r1","x":"<"})", R"({"id":"r2"})"}}));
  EXPECT_TRUE(t.peer.sent.empty());
}

// Records are taken only as the answer to a request of this node's for
// records of that chat, while it is due: a member's unasked answer could
// carry anything (knocks, other chats' envelopes) into the receive path.
TEST(CollectionState, RecordsAreTakenOnlyInAnswerToOwnRequest) {
  rig<fullPeer> t;
  ChunkResponse listing;
  listing.T = "CRS";
  listing.S = "did:vox:b";
  listing.Spl[kKeyA] = {{"1", {"a"}}};
  VOX_ASSERT_OK(t.csa(toMap(listing)));
  auto asked = requests(t.peer);
  ASSERT_EQ(asked.size(), 1u);
  auto answer = [&](const std::string& rid) {
    ChunkResponse a;
    a.T = "CRS";
    a.S = "did:vox:b";
    a.Rid = rid;
    a.Srec = {*json::Parse(R"({"id":"x"})")};
    return toMap(a);
  };
  struct row {
    const char* name;
    std::string rid;
  };
  for (const row& r : {row{"no request id", ""}, row{"a request never sent", "made-up"}}) {
    SCOPED_TRACE(r.name);
    VOX_ASSERT_OK(t.csa(answer(r.rid)));
    EXPECT_TRUE(t.peer.received.empty());
  }
  // The request of this chat answered in another chat.
  VOX_ASSERT_OK(t.rec->Handle("default:other", answer(asked[0].Rid)));
  EXPECT_TRUE(t.peer.received.empty());
  // Past the patience the request is no longer answered.
  t.clock.Advance(Reconciler::kStateAnswerPatience);
  VOX_ASSERT_OK(t.csa(answer(asked[0].Rid)));
  EXPECT_TRUE(t.peer.received.empty());
}

// A long catch-up: a listing shows 1,200 missing ids. They are asked for
// one answer's worth at a time, each batch once the answer to the last one
// came, not at the next announce; the requests open the answer window, so
// the untagged answers are let in however long it runs.
TEST(CollectionState, MissingIdsAreAskedBatchByBatchAsAnswersCome) {
  rig<fullPeer> t;
  ChunkResponse listing;
  listing.T = "CRS";
  listing.S = "did:vox:b";
  std::vector<std::string> all;
  for (int i = 0; i < 1200; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "r%04d", i);
    all.push_back(id);
    listing.Spl[kKeyA][std::to_string(i % 16)].push_back(id);
  }
  auto slice = [&](size_t from, size_t to) {
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                    all.begin() + static_cast<std::ptrdiff_t>(to));
  };
  // An answer to one request carrying one record.
  auto answer = [&](const std::string& rid) {
    ChunkResponse a;
    a.T = "CRS";
    a.S = "did:vox:b";
    a.Rid = rid;
    a.More = true;
    a.Srec = {*json::Parse(R"({"id":"x"})")};
    return toMap(a);
  };

  VOX_ASSERT_OK(t.csa(toMap(listing)));
  auto asked = requests(t.peer);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Sids, slice(0, 500));
  EXPECT_TRUE(t.rec->HasOpenRequest(kChat));
  EXPECT_EQ(t.rec->TEST_stateQueued(kChat), 700u);

  // Past the window of any history request, the answer still comes in,
  // and asks for the next batch.
  t.clock.Advance(kAnswerWindow - std::chrono::seconds(1));
  VOX_ASSERT_OK(t.csa(answer(asked[0].Rid)));
  asked = requests(t.peer);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].Sids, slice(500, 1000));
  EXPECT_TRUE(t.rec->HasOpenRequest(kChat));

  // Another device's answer to the same batch, or a late one to an older
  // batch, asks nothing more: one chain of requests, not one per answer.
  VOX_ASSERT_OK(t.csa(answer(asked[0].Rid)));
  EXPECT_EQ(requests(t.peer).size(), 2u);

  VOX_ASSERT_OK(t.csa(answer(asked[1].Rid)));
  asked = requests(t.peer);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].Sids, slice(1000, 1200));
  VOX_ASSERT_OK(t.csa(answer(asked[2].Rid)));
  EXPECT_EQ(requests(t.peer).size(), 3u);
  EXPECT_EQ(t.peer.received.size(), 4u);
  EXPECT_EQ(t.rec->TEST_stateAskChats(), 0u);
}

// A slow peer: its answers take longer than the announces come. While the
// answer to the batch in flight is due, neither an announce nor the
// listing it brings asks for anything, so the peer is never handed the
// same batch again; past the patience a listing starts the asking over,
// once.
TEST(CollectionState, AnAnswerStillDueIsNotAskedForAgain) {
  rig<fullPeer> t;
  ChunkResponse listing;
  listing.T = "CRS";
  listing.S = "did:vox:b";
  for (int i = 0; i < 1200; ++i) listing.Spl[kKeyA]["0"].push_back("r" + std::to_string(i));
  const json::Value announce = announceWith({{kKeyA, "theirs"}});
  auto idRequests = [&] {
    size_t n = 0;
    for (const auto& crq : requests(t.peer)) n += crq.Sids.empty() ? 0 : 1;
    return n;
  };
  auto listingRequests = [&] { return requests(t.peer).size() - idRequests(); };

  VOX_ASSERT_OK(t.csa(toMap(listing)));
  ASSERT_EQ(idRequests(), 1u);
  const std::string rid = requests(t.peer).back().Rid;
  const size_t listingsBefore = listingRequests();
  const size_t readsBefore = t.peer.partitionCalls;
  for (int i = 0; i < 10; ++i) {
    t.clock.Advance(std::chrono::seconds(2));
    VOX_ASSERT_OK(t.csa(announce));
    VOX_ASSERT_OK(t.csa(toMap(listing)));
  }
  EXPECT_EQ(idRequests(), 1u);
  EXPECT_EQ(listingRequests(), listingsBefore);
  EXPECT_EQ(t.peer.partitionCalls, readsBefore);

  // The late answer carries the asking on.
  ChunkResponse a;
  a.T = "CRS";
  a.S = "did:vox:b";
  a.Rid = rid;
  a.Srec = {*json::Parse(R"({"id":"x"})")};
  VOX_ASSERT_OK(t.csa(toMap(a)));
  ASSERT_EQ(idRequests(), 2u);

  // No answer within the patience: the next announce asks for a listing
  // and the listing for the first batch again, each once.
  t.clock.Advance(Reconciler::kStateAnswerPatience);
  VOX_ASSERT_OK(t.csa(announce));
  EXPECT_EQ(listingRequests(), listingsBefore + 1);
  VOX_ASSERT_OK(t.csa(toMap(listing)));
  VOX_ASSERT_OK(t.csa(toMap(listing)));
  EXPECT_EQ(idRequests(), 3u);
}

// Only records taken move the asking on. An answer refused at the door
// (past its patience) brought nothing: the same batch is asked again. One
// member's empty answer does not end a catch-up another member's answer
// carries on, nor does one whose every record the roads refused.
TEST(CollectionState, ARefusedAnswerAsksTheSameBatchAndAnEmptyOneEndsNothing) {
  rig<fullPeer> t;
  ChunkResponse listing;
  listing.T = "CRS";
  listing.S = "did:vox:b";
  for (int i = 0; i < 700; ++i) listing.Spl[kKeyA]["0"].push_back("r" + std::to_string(1000 + i));
  auto answer = [&](const std::string& rid, const std::string& from, bool records) {
    ChunkResponse a;
    a.T = "CRS";
    a.S = from;
    a.Rid = rid;
    if (records) a.Srec = {*json::Parse(R"({"id":"x"})")};
    return toMap(a);
  };
  VOX_ASSERT_OK(t.csa(toMap(listing)));
  auto asked = requests(t.peer);
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].Sids.size(), 500u);

  VOX_ASSERT_OK(t.csa(answer(asked[0].Rid, "did:vox:c", false)));
  EXPECT_EQ(requests(t.peer).size(), 1u);
  t.peer.takes = 0;
  VOX_ASSERT_OK(t.csa(answer(asked[0].Rid, "did:vox:d", true)));
  EXPECT_EQ(t.peer.received.size(), 1u);
  EXPECT_EQ(requests(t.peer).size(), 1u);
  t.peer.takes.reset();
  VOX_ASSERT_OK(t.csa(answer(asked[0].Rid, "did:vox:b", true)));
  asked = requests(t.peer);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].Sids.size(), 200u);

  t.clock.Advance(Reconciler::kStateAnswerPatience);
  const size_t received = t.peer.received.size();
  VOX_ASSERT_OK(t.csa(answer(asked[1].Rid, "did:vox:b", true)));
  EXPECT_EQ(t.peer.received.size(), received);
  asked = requests(t.peer);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].Sids, asked[1].Sids);
  EXPECT_NE(asked[2].Rid, asked[1].Rid);
  VOX_ASSERT_OK(t.csa(answer(asked[2].Rid, "did:vox:b", true)));
  EXPECT_EQ(requests(t.peer).size(), 3u);
  EXPECT_EQ(t.rec->TEST_stateAskChats(), 0u);
}

// The request for a batch goes to the whole chat, so any member may answer
// its id first. One whose records are none of the batch's (a record of its
// own, one this node holds already) served nothing of it: the asking does
// not move past the batch on its word, and when the answer that serves the
// batch comes too late to be taken, the same batch is asked again.
TEST(CollectionState, DISABLED_AnAnswerServingNoneOfTheBatchMovesNoAskingOn) {
  rig<fullPeer> t;
  ChunkResponse listing;
  listing.T = "CRS";
  listing.S = "did:vox:b";
  for (int i = 0; i < 700; ++i) listing.Spl[kKeyA]["0"].push_back("r" + std::to_string(1000 + i));
  auto answer = [&](const std::string& rid, const std::string& from, const std::string& id) {
    ChunkResponse a;
    a.T = "CRS";
    a.S = from;
    a.Rid = rid;
    a.Srec = {*json::Parse(R"({"id":")" + id + R"("})")};
    return toMap(a);
  };
  VOX_ASSERT_OK(t.csa(toMap(listing)));
  auto asked = requests(t.peer);
  ASSERT_EQ(asked.size(), 1u);
  const std::vector<std::string> batch = asked[0].Sids;
  ASSERT_EQ(batch.size(), 500u);

  // The hostile member answers at once with a record of its own.
  VOX_ASSERT_OK(t.csa(answer(asked[0].Rid, "did:vox:m", "m-own")));
  EXPECT_EQ(requests(t.peer).size(), 1u) << "a record outside the batch moved the asking on";

  // The member who holds the batch answers past the patience: refused,
  // and the batch is asked for again.
  t.clock.Advance(Reconciler::kStateAnswerPatience);
  VOX_ASSERT_OK(t.csa(answer(asked[0].Rid, "did:vox:b", batch.front())));
  asked = requests(t.peer);
  bool askedAgain = false;
  for (size_t i = 1; i < asked.size(); ++i) askedAgain = askedAgain || asked[i].Sids == batch;
  EXPECT_TRUE(askedAgain) << "the batch was never asked again";
}

// What a lister puts in its listing is its own to choose: ids beyond the
// queue wait for a later listing, an answer that brings nothing asks
// nothing, and only a bounded number of chats keep a queue.
TEST(CollectionState, AFloodedListingBuysBoundedAsking) {
  rig<fullPeer> t;
  ChunkResponse listing;
  listing.T = "CRS";
  listing.S = "did:vox:b";
  const size_t listed = Reconciler::kStateIDsQueued + 50000;
  for (size_t i = 0; i < listed; ++i) {
    listing.Spl[kKeyA][std::to_string(i % 16)].push_back("f" + std::to_string(i));
  }
  VOX_ASSERT_OK(t.csa(toMap(listing)));
  auto asked = requests(t.peer);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Sids.size(), 500u);
  EXPECT_EQ(t.rec->TEST_stateQueued(kChat), Reconciler::kStateIDsQueued);

  // Nothing served by one member asks nothing more; the queue stays
  // bounded while the others may still answer.
  ChunkResponse empty;
  empty.T = "CRS";
  empty.S = "did:vox:b";
  empty.Rid = asked[0].Rid;
  VOX_ASSERT_OK(t.csa(toMap(empty)));
  EXPECT_EQ(requests(t.peer).size(), 1u);
  EXPECT_EQ(t.rec->TEST_stateQueued(kChat), Reconciler::kStateIDsQueued);

  // Listings in many chats keep queues for a bounded number of them.
  ChunkResponse small;
  small.T = "CRS";
  small.S = "did:vox:b";
  for (int i = 0; i < 600; ++i) small.Spl[kKeyA]["0"].push_back("s" + std::to_string(i));
  for (size_t c = 0; c < Reconciler::kStateAskChats + 10; ++c) {
    VOX_ASSERT_OK(t.rec->Handle("chat-" + std::to_string(c), toMap(small)));
    t.clock.Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(t.rec->TEST_stateAskChats(), Reconciler::kStateAskChats);
}

}  // namespace
}  // namespace vox::sync
