#include "autodownload/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "internal/testclock/testclock.h"

namespace vox::autodownload {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

Item file(std::string id, int64_t at = 1000, std::string chat = "c1",
          std::string mime = "image/png") {
  Item it;
  it.File = std::move(id);
  it.Chat = std::move(chat);
  it.Name = it.File + ".bin";
  it.MIME = std::move(mime);
  it.Size = 10;
  it.At = at;
  return it;
}

class QueueTest : public ::testing::Test {
 protected:
  testclock::Fake clock_;
  Queue q_{[this] { return clock_.NowMS(); }};

  // The row of one file, or a row with an empty state when it is gone.
  Row row(std::string_view id) const {
    for (Row& r : q_.Rows()) {
      if (r.File == id) return r;
    }
    return Row{};
  }
  std::string take(Priority limit = 3) {
    std::optional<Item> it = q_.NextUpTo(limit);
    return it ? it->File : "";
  }
};

TEST_F(QueueTest, TakesAtMostTwoAndHonoursTheLimit) {
  q_.Offer(file("f_a"), 2);
  q_.Offer(file("f_b"), 2);
  q_.EnqueuePressed(file("f_c"));
  EXPECT_EQ(take(-1), "");  // a negative limit takes nothing, pressed or not
  EXPECT_EQ(take(0), "f_c");  // 0 takes only pressed files
  EXPECT_EQ(take(0), "");
  EXPECT_EQ(take(2), "f_a");
  EXPECT_EQ(q_.Active(), 2);

  q_.EnqueuePressed(file("f_d"));
  EXPECT_EQ(take(0), "");  // two active: not even a pressed file
  q_.Finish("f_c", Error());
  EXPECT_EQ(q_.Active(), 1);
  EXPECT_EQ(take(0), "f_d");
  EXPECT_EQ(row("f_d").State, "active");
}

TEST_F(QueueTest, APressedRequestRevivesADoneFileAndAnOfferDoesNot) {
  // A done file whose chunks were reclaimed later: automatic offers leave
  // it alone, a person's request queues it again at the head.
  q_.Offer(file("f_done"), 3);
  q_.Offer(file("f_refused"), 3);
  ASSERT_EQ(take(), "f_done");
  ASSERT_EQ(take(), "f_refused");
  q_.Finish("f_done", Error());
  q_.RefuseTaken("f_refused", kReasonCellularDenied);
  q_.Offer(file("f_done"), 2);
  EXPECT_EQ(row("f_done").State, "done");
  q_.Offer(file("f_other"), 3);
  q_.EnqueuePressed(file("f_done"));
  q_.EnqueuePressed(file("f_refused"));
  EXPECT_EQ(row("f_done").State, "queued");
  EXPECT_EQ(row("f_refused").State, "queued");
  EXPECT_EQ(row("f_refused").Reason, "");
  EXPECT_EQ(take(0), "f_done");
  EXPECT_EQ(take(0), "f_refused");
}

TEST_F(QueueTest, ServingOrder) {
  // Priority first, then the newer At, then the smaller file id as bytes.
  q_.Offer(file("f_old", 1), 2);
  q_.Offer(file("f_new", 5), 2);
  q_.Offer(file("f_b", 3), 2);
  q_.Offer(file("f_a", 3), 2);
  q_.Offer(file("f_B", 3), 2);  // 'B' sorts before 'a' and 'b' as bytes
  q_.Offer(file("f_low", 99), 3);
  q_.Offer(file("f_neg", 0), -7);
  std::vector<std::string> order;
  while (true) {
    std::string id = take(3);
    if (id.empty()) break;
    order.push_back(id);
    q_.Requeue(id);  // back to queued unchanged...
    q_.Offer(file(id), 3);  // ...and an offer never raises its priority
    ASSERT_EQ(take(3), id);
    q_.Finish(id, Error());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"f_neg", "f_new", "f_B", "f_a", "f_b", "f_old",
                                             "f_low"}));
  EXPECT_EQ(q_.Active(), 0);
}

TEST_F(QueueTest, OfferLeavesActiveAndDoneAloneAndRequeuesTheRest) {
  q_.Offer(file("f_act"), 3);
  q_.Offer(file("f_done"), 2);
  ASSERT_EQ(take(), "f_done");
  q_.Finish("f_done", Error());
  ASSERT_EQ(take(), "f_act");
  q_.Offer(file("f_act"), 0);
  q_.Offer(file("f_done"), 0);
  EXPECT_EQ(row("f_act").State, "active");
  EXPECT_EQ(row("f_done").State, "done");
  q_.Finish("f_act", ErrNoHolder);
  q_.Offer(file("f_act"), 2);  // retry: queued at once, attempts kept
  Row r = row("f_act");
  EXPECT_EQ(r.State, "queued");
  EXPECT_EQ(r.Reason, "");
  EXPECT_EQ(r.RetryAt, 0);
  EXPECT_EQ(r.Attempts, 1);
  EXPECT_EQ(q_.NextRetry(), std::nullopt);
  std::optional<Item> again = q_.NextUpTo(2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->prio, 2);
  EXPECT_FALSE(again->Pressed());
  EXPECT_EQ(again->attempts, 1);

  // The queue keeps its own copy: later offers do not rename a known file.
  Item renamed = file("f_done");
  renamed.Name = "другое";
  q_.Offer(renamed, 3);
  EXPECT_EQ(row("f_done").Name, "f_done.bin");
}

TEST_F(QueueTest, OpenChatsCapPriorityAtOne) {
  q_.Offer(file("f_early", 1, "c2"), 3);
  q_.Offer(file("f_done", 1, "c2"), 3);
  ASSERT_EQ(take(3), "f_done");
  q_.Finish("f_done", Error());
  q_.SetOpen({"c2"});
  q_.Offer(file("f_late", 1, "c2"), 3);
  q_.Offer(file("f_other", 1, "c3"), 3);
  q_.Offer(file("f_pressed", 1, "c2"), 0);  // lower values stay
  q_.SetOpen({});  // leaving the set raises nothing
  EXPECT_EQ(take(1), "f_pressed");
  EXPECT_EQ(take(1), "f_early");
  q_.Finish("f_early", Error());
  EXPECT_EQ(take(1), "f_late");
  q_.Finish("f_late", Error());
  EXPECT_EQ(take(1), "");  // f_other kept its 3
  q_.SetOpen({"c2", "c3"});
  EXPECT_EQ(take(1), "f_other");
}

TEST_F(QueueTest, Refusals) {
  Item queued = file("f_q");
  q_.Offer(queued, 2);
  q_.Refuse("wifi-denied", queued);  // a queued file stays as it is
  EXPECT_EQ(row("f_q").State, "queued");
  q_.Refuse("too-big", queued);
  EXPECT_EQ(row("f_q").State, "queued");

  q_.Refuse("too-big", file("f_never"));  // not waiting, not known: nothing
  EXPECT_EQ(row("f_never").State, "");

  Item w = file("f_w");
  w.prio = 7;
  w.attempts = 2;
  q_.Refuse("wifi-denied", w);
  Row r = row("f_w");
  EXPECT_EQ(r.State, "refused");
  EXPECT_EQ(r.Reason, "wifi-denied");
  EXPECT_EQ(r.Attempts, 2);
  q_.Refuse("cellular-denied", file("f_w"));  // a fresh copy replaces it
  EXPECT_EQ(row("f_w").Reason, "cellular-denied");
  EXPECT_EQ(row("f_w").Attempts, 0);
  q_.Refuse("too-big", file("f_w"));  // a refusal that does not wait removes it
  EXPECT_EQ(row("f_w").State, "");

  // An item refused at priority 0 keeps it through an offer at 3: pressed.
  Item pressed = file("f_p");
  pressed.prio = 0;
  q_.Refuse("no-space", pressed);
  q_.Offer(file("f_p"), 3);
  std::optional<Item> taken = q_.NextUpTo(0);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->File, "f_p");
  EXPECT_TRUE(taken->Pressed());
  EXPECT_EQ(taken->state, "active");
}

TEST_F(QueueTest, TakenItemsEndOnce) {
  q_.Offer(file("f_1"), 2);
  q_.Offer(file("f_2"), 2);
  q_.Offer(file("f_3", 0), 2);
  // Nothing happens to files that are not active.
  q_.Finish("f_1", Error());
  q_.RefuseTaken("f_1", "no-space");
  q_.Requeue("f_1");
  q_.Finish("f_missing", ErrNoHolder);
  EXPECT_EQ(q_.Active(), 0);
  EXPECT_EQ(row("f_1").State, "queued");

  ASSERT_EQ(take(), "f_1");
  ASSERT_EQ(take(), "f_2");
  q_.RefuseTaken("f_1", "wifi-denied");
  q_.RefuseTaken("f_2", "too-old");
  EXPECT_EQ(q_.Active(), 0);
  EXPECT_EQ(row("f_1").State, "refused");
  EXPECT_EQ(row("f_1").Reason, "wifi-denied");
  EXPECT_EQ(row("f_2").State, "");
  q_.Finish("f_1", Error());  // refused, not active: stays refused
  EXPECT_EQ(row("f_1").State, "refused");
  EXPECT_EQ(q_.Active(), 0);
  ASSERT_EQ(take(), "f_3");
  q_.Requeue("f_3");
  q_.Requeue("f_3");
  EXPECT_EQ(q_.Active(), 0);
}

TEST_F(QueueTest, BackoffOverFiveFailures) {
  const int64_t waits[] = {60'000, 300'000, 900'000, 3'600'000, 3'600'000};
  q_.Offer(file("f_x"), 2);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i + 1);
    ASSERT_EQ(take(), "f_x");
    const int64_t failedAt = clock_.NowMS();
    q_.Finish("f_x", Errorf("fetch: %w", ErrNoHolder));
    Row r = row("f_x");
    EXPECT_EQ(r.State, "retry");
    EXPECT_EQ(r.Attempts, i + 1);
    EXPECT_EQ(r.RetryAt, failedAt + waits[i]);
    EXPECT_EQ(q_.NextRetry(), failedAt + waits[i]);

    clock_.Advance(std::chrono::milliseconds(waits[i] - 1));
    EXPECT_EQ(q_.Wake(), 0);
    clock_.Advance(1ms);  // exactly the retry time
    EXPECT_EQ(q_.Wake(), 1);
    EXPECT_EQ(row("f_x").State, "queued");
    EXPECT_EQ(q_.NextRetry(), std::nullopt);
  }
}

TEST_F(QueueTest, FailureReasons) {
  struct Case {
    const char* name;
    Error err;
    std::string_view want;
  } cases[] = {
      {"no space", ErrNoSpace, "no-space"},
      {"wrapped no space", Errorf("fetch f_1: %w", Errorf("write: %w", ErrNoSpace)), "no-space"},
      {"joined no space", Join("fetch", {Error::New("io"), ErrNoSpace}), "no-space"},
      {"no holder", Errorf("fetch: %w", ErrNoHolder), "no-holder"},
      {"anything else", Error::New("boom"), "no-holder"},
      {"the same text is not the same error", Error::New(ErrNoSpace.text()), "no-holder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue q([this] { return clock_.NowMS(); });
    q.Offer(file("f_1"), 2);
    ASSERT_TRUE(q.NextUpTo(2));
    q.Finish("f_1", c.err);
    ASSERT_EQ(q.Rows().size(), 1u);
    EXPECT_EQ(q.Rows()[0].Reason, c.want);
    EXPECT_EQ(q.Rows()[0].State, "retry");
  }
}

TEST_F(QueueTest, NegativeCarriedAttemptsGetTheFirstWait) {
  Item it = file("f_neg");
  it.attempts = -5;
  q_.Offer(it, 2);
  ASSERT_EQ(take(), "f_neg");
  q_.Finish("f_neg", ErrNoHolder);
  EXPECT_EQ(row("f_neg").RetryAt, clock_.NowMS() + 60'000);
  EXPECT_EQ(row("f_neg").Attempts, 1);
}

TEST_F(QueueTest, FinishedListsKeepTheNewestFifty) {
  // Two refused items first, so trimming "done" must leave them.
  q_.Refuse("no-space", file("f_r1"));
  q_.Refuse("no-space", file("f_r2"));
  for (int i = 0; i < 51; ++i) {
    std::string id = "f_d" + std::to_string(i);
    q_.Offer(file(id), 2);
    ASSERT_EQ(take(), id);
    q_.Finish(id, Error());
  }
  EXPECT_EQ(row("f_d0").State, "");  // the first to be done went
  EXPECT_EQ(row("f_d1").State, "done");
  EXPECT_EQ(row("f_d50").State, "done");
  EXPECT_EQ(row("f_r1").State, "refused");

  // Refused items trim by their own sequence; a retry item is never trimmed.
  q_.Offer(file("f_retry"), 2);
  ASSERT_EQ(take(), "f_retry");
  q_.Finish("f_retry", ErrNoHolder);
  for (int i = 0; i < 49; ++i) q_.Refuse("wifi-denied", file("f_rr" + std::to_string(i)));
  EXPECT_EQ(row("f_r1").State, "");
  EXPECT_EQ(row("f_r2").State, "refused");
  EXPECT_EQ(row("f_retry").State, "retry");
  size_t done = 0, refused = 0;
  for (const Row& r : q_.Rows()) {
    done += r.State == "done";
    refused += r.State == "refused";
  }
  EXPECT_EQ(done, kKeepFinished);
  EXPECT_EQ(refused, kKeepFinished);
}

TEST_F(QueueTest, RowsOrderReasonsAndJSON) {
  q_.Offer(file("f_q2", 1, "c1", "video/mp4"), 2);
  q_.Offer(file("f_q1", 9, "c1", "audio/ogg"), 2);
  q_.Offer(file("f_act"), 0);
  q_.Offer(file("f_late"), 1);
  q_.Offer(file("f_early"), 1);
  q_.Offer(file("f_done"), 0);
  ASSERT_EQ(take(), "f_act");
  ASSERT_EQ(take(), "f_done");
  q_.Finish("f_done", Error());
  // f_early fails twice and falls due after f_late, which fails once:
  // within "retry" the due time orders before the serving order.
  ASSERT_EQ(take(), "f_early");
  q_.Finish("f_early", ErrNoSpace);
  q_.Offer(file("f_early"), 1);
  ASSERT_EQ(take(), "f_early");
  q_.Finish("f_early", Errorf("write: %w", ErrNoSpace));
  ASSERT_EQ(take(), "f_late");
  q_.Finish("f_late", ErrNoHolder);
  q_.Refuse("cellular-denied", file("f_ref", 1, "c1", "text/plain"));
  q_.SetBlocked("asleep");

  std::vector<std::string> lines;
  for (const Row& r : q_.Rows()) {
    Result<std::string> line = json::Marshal(r.ToJSON());
    ASSERT_TRUE(line.ok());
    lines.push_back(*line);
  }
  // The clock stands at 1700000000000 ms.
  EXPECT_EQ(lines, (std::vector<std::string>{
      R"({"file":"f_act","chat":"c1","name":"f_act.bin","size":10,"kind":"photos","state":"active","attempts":0,"chunksHave":0,"chunksTotal":0})",
      R"({"file":"f_q1","chat":"c1","name":"f_q1.bin","size":10,"kind":"audio","state":"queued","reason":"asleep","attempts":0,"chunksHave":0,"chunksTotal":0})",
      R"({"file":"f_q2","chat":"c1","name":"f_q2.bin","size":10,"kind":"videos","state":"queued","reason":"asleep","attempts":0,"chunksHave":0,"chunksTotal":0})",
      R"({"file":"f_late","chat":"c1","name":"f_late.bin","size":10,"kind":"photos","state":"retry","reason":"no-holder","retryAt":1700000060000,"attempts":1,"chunksHave":0,"chunksTotal":0})",
      R"({"file":"f_early","chat":"c1","name":"f_early.bin","size":10,"kind":"photos","state":"retry","reason":"no-space","retryAt":1700000300000,"attempts":2,"chunksHave":0,"chunksTotal":0})",
      R"({"file":"f_ref","chat":"c1","name":"f_ref.bin","size":10,"kind":"files","state":"refused","reason":"cellular-denied","attempts":0,"chunksHave":0,"chunksTotal":0})",
      R"({"file":"f_done","chat":"c1","name":"f_done.bin","size":10,"kind":"photos","state":"done","attempts":0,"chunksHave":0,"chunksTotal":0})",
  }));

  q_.SetBlocked("");
  EXPECT_EQ(row("f_q1").Reason, "");
  EXPECT_EQ(row("f_early").Reason, "no-space");
  EXPECT_EQ(q_.NextRetry(), 1'700'000'060'000);  // from the items, not the clock
}

TEST_F(QueueTest, BoundedAgainstAFloodOfFiles) {
  log::CaptureSink logs;
  for (size_t i = 0; i < kMaxItems; ++i) q_.Offer(file("f_" + std::to_string(i), 500), 3);
  // A flood past the bound: files served later than all held ones stay out.
  for (int i = 0; i < 100; ++i) q_.Offer(file("f_flood" + std::to_string(i), 1), 3);
  EXPECT_EQ(q_.Rows().size(), kMaxItems);
  EXPECT_EQ(row("f_flood0").State, "");
  // One that is served earlier takes the place of the one served last.
  q_.EnqueuePressed(file("f_wanted", 1));
  EXPECT_EQ(q_.Rows().size(), kMaxItems);
  EXPECT_EQ(take(0), "f_wanted");
  // Equal priority and At: the largest id was served last.
  EXPECT_EQ(row("f_9999").State, "");
  EXPECT_EQ(row("f_999").State, "queued");
  // Known files are never turned away, and the bound is logged once.
  q_.Offer(file("f_0", 500), 0);
  EXPECT_EQ(take(0), "f_0");
  EXPECT_EQ(logs.Lines().size(), 1u);
}

TEST(QueueConcurrencyTest, ManyThreadsNeverTakeMoreThanTwo) {
  testclock::Fake clock;
  std::unique_ptr<Queue> q = NewQueue([&clock] { return clock.NowMS(); });
  constexpr int kFiles = 300;
  std::atomic<int> maxActive{0};
  std::atomic<int> taken{0};
  std::atomic<bool> offering{true};
  auto note = [&] {
    int a = q->Active();
    int seen = maxActive.load();
    while (a > seen && !maxActive.compare_exchange_weak(seen, a)) {
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kFiles; i += 2) {
        Item it = file("f_" + std::to_string(i), i, "c" + std::to_string(i % 5));
        q->Offer(it, i % 4);
        if (i % 7 == 0) q->Refuse("no-space", it);
        if (i % 11 == 0) q->SetOpen({"c1"});
      }
    });
  }
  threads.emplace_back([&] {
    while (offering.load()) {
      (void)q->Rows();
      (void)q->NextRetry();
      q->SetBlocked(taken.load() % 2 ? "asleep" : "");
      note();
    }
  });
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      int idle = 0;
      while (idle < 1000) {
        std::optional<Item> it = q->NextUpTo(3);
        note();
        if (!it) {
          q->Wake();
          ++idle;
          std::this_thread::yield();
          continue;
        }
        idle = 0;
        int n = taken.fetch_add(1);
        switch ((n + w) % 4) {
          case 0: q->Finish(it->File, n % 3 ? Error() : ErrNoSpace); break;
          case 1: q->RefuseTaken(it->File, n % 2 ? "wifi-denied" : "too-big"); break;
          case 2: q->Requeue(it->File); break;
          default: q->Finish(it->File, Error()); break;
        }
        clock.Advance(1min);
      }
    });
  }
  for (int t = 0; t < 2; ++t) threads[t].join();
  offering = false;
  for (size_t t = 2; t < threads.size(); ++t) threads[t].join();

  EXPECT_LE(maxActive.load(), 2);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(q->Active(), 0);
  size_t active = 0;
  for (const Row& r : q->Rows()) active += r.State == "active";
  EXPECT_EQ(active, 0u);
}

}  // namespace
}  // namespace vox::autodownload
