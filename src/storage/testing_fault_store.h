// For tests: a layer that fails writes on purpose, to see what a step that
// fails midway leaves behind. Every write through the layer (the Store's own
// and those of the pending-send and term-index capabilities, batches
// included) is counted from 1; the write numbered FailAt fails with
// kErrInjected (or the error given to FailWith), and with FailFrom every
// write from that number on fails, as if the process had stopped there.
// Reads always pass.
//
//   FaultStore faults(sql.get());
//   faults.FailAt(k);  // k from a table
//   ... run the operation over &faults, reopen, check what survived ...
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "storage/forwarding_store.h"
#include "storage/store.h"

namespace vox::storage::testing {

inline const Error kErrInjected = Error::New("storage: отказ подстроен тестом");

class FaultStore : public ForwardingStore,
                   public BatchWriter,
                   public PendingSendStore,
                   public TimelineTermStore {
 public:
  explicit FaultStore(Store* inner) : FaultStore(inner, std::make_shared<Plan>()) {}

  // Fails only write number k (1-based); 0 fails nothing.
  void FailAt(int64_t k) {
    plan_->failAt = k;
    plan_->sticky = false;
  }
  // Fails write number k and every one after it.
  void FailFrom(int64_t k) {
    plan_->failAt = k;
    plan_->sticky = true;
  }
  // The error the failing writes answer from now on (kErrInjected until
  // set), e.g. a PathError of ENOSPC to act out a full disk.
  void FailWith(Error err) {
    std::lock_guard<std::mutex> lock(plan_->mu);
    plan_->err = std::move(err);
  }
  // Writes attempted so far, failed ones included.
  int64_t writes() const { return plan_->writes.load(); }
  void Reset() {
    plan_->writes = 0;
    plan_->failAt = 0;
  }

  // ---- BatchWriter: the wrapped store's batch, seen through a fault layer
  // that shares this one's count.
  Error RunBatch(const std::function<Error(Store&)>& fn) override {
    auto* writer = DirectBatchWriter(inner_);
    if (writer == nullptr) return fn(*this);
    return writer->RunBatch([&](Store& tx) -> Error {
      FaultStore view(&tx, plan_);
      return fn(view);
    });
  }

#define VOX_FAULT_WRITE(call) \
  do {                        \
    if (Error e = next()) return e; \
    return call;              \
  } while (0)

  Error DeleteChat(const std::string& a) override { VOX_FAULT_WRITE(inner_->DeleteChat(a)); }
  Error EraseChatBefore(const std::string& a, int64_t b, Erased& c) override {
    VOX_FAULT_WRITE(inner_->EraseChatBefore(a, b, c));
  }
  Error PutChatState(const ChatState& a) override { VOX_FAULT_WRITE(inner_->PutChatState(a)); }
  Error RetireChat(const std::string& a,
                   const std::function<bool(const std::string&)>& b) override {
    VOX_FAULT_WRITE(inner_->RetireChat(a, b));
  }
  Error SetChatRead(const std::string& a, int64_t b) override {
    VOX_FAULT_WRITE(inner_->SetChatRead(a, b));
  }
  Error SetParticipation(const std::string& a, const ChatParticipation& b) override {
    VOX_FAULT_WRITE(inner_->SetParticipation(a, b));
  }
  Error UpsertChat(const Chat& a) override { VOX_FAULT_WRITE(inner_->UpsertChat(a)); }
  Error MarkEnvelopeDelivered(const std::string& chatID, const std::string& a) override {
    VOX_FAULT_WRITE(inner_->MarkEnvelopeDelivered(chatID, a));
  }
  Error MarkEnvelopeRejected(const std::string& chatID, const std::string& a, const std::string& b) override {
    VOX_FAULT_WRITE(inner_->MarkEnvelopeRejected(chatID, a, b));
  }
  Error ResetDelivered(const std::string& a) override { VOX_FAULT_WRITE(inner_->ResetDelivered(a)); }
  Result<int64_t> ResetRejected(const std::string& a) override {
    VOX_FAULT_WRITE(inner_->ResetRejected(a));
  }
  Error SaveRawEnvelope(const RawEnvelope& a) override { VOX_FAULT_WRITE(inner_->SaveRawEnvelope(a)); }
  // Through this layer's own write, so that its faults reach it.
  Result<bool> SaveRawEnvelopeDelivered(const RawEnvelope& a) override {
    return Store::SaveRawEnvelopeDelivered(a);
  }
  Error DropTimeline(const std::string& a) override { VOX_FAULT_WRITE(inner_->DropTimeline(a)); }
  Error MarkTimelineRelayed(const std::string& a, const std::string& b, int64_t c) override {
    VOX_FAULT_WRITE(inner_->MarkTimelineRelayed(a, b, c));
  }
  Error PutReceipt(const Receipt& a) override { VOX_FAULT_WRITE(inner_->PutReceipt(a)); }
  Error PutTimelineEvent(const TimelineEvent& a) override {
    VOX_FAULT_WRITE(inner_->PutTimelineEvent(a));
  }
  Error TimelineSetTarget(const std::string& a, const std::string& b,
                          const std::string& c) override {
    VOX_FAULT_WRITE(inner_->TimelineSetTarget(a, b, c));
  }
  Error SaveChatKey(const ChatKey& a) override { VOX_FAULT_WRITE(inner_->SaveChatKey(a)); }
  Error MarkIntroductionFormer(const std::string& a, const std::string& b, Time c,
                               const std::string& d, const std::string& e) override {
    VOX_FAULT_WRITE(inner_->MarkIntroductionFormer(a, b, c, d, e));
  }
  Error SaveMembershipEvent(const MembershipEvent& a) override {
    VOX_FAULT_WRITE(inner_->SaveMembershipEvent(a));
  }
  Error UpsertIntroduction(const Introduction& a) override {
    VOX_FAULT_WRITE(inner_->UpsertIntroduction(a));
  }
  Error SetConfig(const std::string& a, const std::string& b) override {
    VOX_FAULT_WRITE(inner_->SetConfig(a, b));
  }
  Result<bool> DropQuarantine(const std::string& a, const std::string& b) override {
    VOX_FAULT_WRITE(inner_->DropQuarantine(a, b));
  }
  Error HoldEnvelope(const QuarantineEntry& a) override { VOX_FAULT_WRITE(inner_->HoldEnvelope(a)); }
  Error NoteQuarantineAttempt(const std::string& a, const std::string& b, Time c) override {
    VOX_FAULT_WRITE(inner_->NoteQuarantineAttempt(a, b, c));
  }
  Error DeleteCollectionRecords(const std::string& a, const StringList& b) override {
    VOX_FAULT_WRITE(inner_->DeleteCollectionRecords(a, b));
  }
  Error DeleteCollectionValue(const std::string& a, const std::string& b, const std::string& c,
                              const std::string& d) override {
    VOX_FAULT_WRITE(inner_->DeleteCollectionValue(a, b, c, d));
  }
  Error DeleteCollectionValuesBefore(const std::string& a, const std::string& b,
                                     const std::string& c, int64_t d) override {
    VOX_FAULT_WRITE(inner_->DeleteCollectionValuesBefore(a, b, c, d));
  }
  Error PutCollectionDeclaration(const CollectionDeclaration& a) override {
    VOX_FAULT_WRITE(inner_->PutCollectionDeclaration(a));
  }
  Error PutCollectionRecord(const CollectionRecord& a) override {
    VOX_FAULT_WRITE(inner_->PutCollectionRecord(a));
  }
  Error PutCollectionValue(const CollectionValue& a) override {
    VOX_FAULT_WRITE(inner_->PutCollectionValue(a));
  }
  Error MarkFileDeleted(const std::string& a, int64_t b) override {
    VOX_FAULT_WRITE(inner_->MarkFileDeleted(a, b));
  }
  Error MarkFileDownloaded(const std::string& a) override {
    VOX_FAULT_WRITE(inner_->MarkFileDownloaded(a));
  }
  Error MarkFileBroken(const std::string& a) override {
    VOX_FAULT_WRITE(inner_->MarkFileBroken(a));
  }
  Error SaveBlobChunk(const std::string& a, const std::string& b) override {
    VOX_FAULT_WRITE(inner_->SaveBlobChunk(a, b));
  }
  Error SaveFile(const FileRecord& a) override { VOX_FAULT_WRITE(inner_->SaveFile(a)); }

  // ---- PendingSendStore and TimelineTermStore, over the layer below that
  // has them (none: the call fails as a missing capability would).
  Error DeletePendingSend(const std::string& a) override {
    VOX_FAULT_WRITE(pending() ? pending()->DeletePendingSend(a) : kErrNoCapability);
  }
  Result<std::vector<PendingSend>> ListPendingSends(const std::string& a) override {
    if (!pending()) return kErrNoCapability;
    return pending()->ListPendingSends(a);
  }
  Result<StringList> PendingSendChats() override {
    if (!pending()) return kErrNoCapability;
    return pending()->PendingSendChats();
  }
  Error PutPendingSend(const PendingSend& a) override {
    VOX_FAULT_WRITE(pending() ? pending()->PutPendingSend(a) : kErrNoCapability);
  }
  Error DeleteTimelineTerms(const std::string& a, const std::string& b) override {
    VOX_FAULT_WRITE(terms() ? terms()->DeleteTimelineTerms(a, b) : kErrNoCapability);
  }
  Error DeleteTimelineTermsOfUnit(const std::string& a, const std::string& b) override {
    VOX_FAULT_WRITE(terms() ? terms()->DeleteTimelineTermsOfUnit(a, b) : kErrNoCapability);
  }
  Error ForgetTimelineTerms(const std::string& a) override {
    VOX_FAULT_WRITE(terms() ? terms()->ForgetTimelineTerms(a) : kErrNoCapability);
  }
  Error PutTimelineTerms(const TimelineTerms& a) override {
    VOX_FAULT_WRITE(terms() ? terms()->PutTimelineTerms(a) : kErrNoCapability);
  }
  Result<std::vector<TermHit>> SearchTermEvents(const std::string& a, const StringList& b,
                                                int c) override {
    if (!terms()) return kErrNoCapability;
    return terms()->SearchTermEvents(a, b, c);
  }
  Result<StringList> TimelineTermsOf(const std::string& a, const std::string& b) override {
    if (!terms()) return kErrNoCapability;
    return terms()->TimelineTermsOf(a, b);
  }

#undef VOX_FAULT_WRITE

 private:
  struct Plan {
    std::atomic<int64_t> writes{0};
    std::atomic<int64_t> failAt{0};
    std::atomic<bool> sticky{false};
    std::mutex mu;
    Error err = kErrInjected;
  };

  inline static const Error kErrNoCapability =
      Error::New("storage: под слоем отказов нет такой возможности");

  FaultStore(Store* inner, std::shared_ptr<Plan> plan)
      : ForwardingStore(inner), plan_(std::move(plan)) {}

  Error next() {
    const int64_t n = ++plan_->writes;
    const int64_t k = plan_->failAt;
    if (k > 0 && (n == k || (plan_->sticky && n > k))) {
      std::lock_guard<std::mutex> lock(plan_->mu);
      return plan_->err;
    }
    return {};
  }
  PendingSendStore* pending() { return Port<PendingSendStore>(inner_); }
  TimelineTermStore* terms() { return Port<TimelineTermStore>(inner_); }

  std::shared_ptr<Plan> plan_;
};

}  // namespace vox::storage::testing
