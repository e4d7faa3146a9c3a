#include "engine/files/standin_files.h"

#include "base/log.h"
#include "engine/core/node.h"
#include "filesync/transfer.h"

namespace vox::engine {

namespace {

class standinFilesPort final : public FilesPort {
 public:
  explicit standinFilesPort(Node& n) : n_(n) {}

  // Ingests and publishes the "FA", then ties the record to its envelope.
  Error publishAnnouncement(const std::string& chat, const fileAnnouncement& a) override {
    auto published = n_.Publish(chat, "FA", a.Fields);
    if (!published.ok()) {
      return Errorf("узел: сборка объявления файла: %w", published.error());
    }
    auto rec = n_.store()->GetFile(a.FileID);
    Error err = !rec.ok() ? rec.error() : Error();
    if (!err && rec->has_value()) {
      storage::FileRecord r = std::move(**rec);
      r.MessageID = published->ID;
      err = n_.store()->SaveFile(r);
    }
    if (err) log::Warn("узел: связь файла с конвертом не сохранена", {{"file", a.FileID}, {"err", err}});
    return {};
  }

  Error announceHeld(const std::string& chat, const std::string& newID,
                     const std::string& /*source*/, const std::string& heldID) override {
    auto rec = n_.store()->GetFile(heldID);
    if (!rec.ok() || !rec->has_value()) {
      return Errorf("узел: вложение %s неизвестно — объявлять нечего", heldID);
    }
    filesync::ReannounceOptions opts;
    opts.Record = std::move(**rec);
    opts.FileID = newID;
    auto announced = n_.files()->Reannounce(chat, opts);
    if (!announced.ok()) {
      return Errorf("узел: вложение %s не переобъявлено: %w", heldID, announced.error());
    }
    return publishAnnouncement(chat, fileAnnouncement{announced->FileID, announced->Payload});
  }

  // The transfer's patience stands in for the wait: it restarts only when
  // chunks arrive, and a small file comes in one or two.
  Result<std::string> DownloadFile(const std::string& chat, const std::string& fileID,
                                   std::chrono::nanoseconds wait) override {
    // A file the chat announced before this node logged it is looked for
    // in the chat's log once.
    if (auto rec = n_.store()->GetFile(fileID); rec.ok() && !rec->has_value()) {
      if (auto swept = n_.Sweep(chat); !swept.ok()) {
        log::Debug("узел: чат файла не перебран", {{"chat", chat}, {"err", swept.error()}});
      }
    }
    return n_.files()->Download(chat, fileID, wait);
  }

 private:
  Node& n_;
};

}  // namespace

std::shared_ptr<FilesPort> newStandinFilesPort(Node& n) {
  return std::make_shared<standinFilesPort>(n);
}

}  // namespace vox::engine
