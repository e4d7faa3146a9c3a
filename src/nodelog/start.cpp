/*
 * Turns the two log flags into logger state: a level, and a sink that copies lines to a file.
 */
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "nodelog/nodelog.h"

namespace vox::nodelog {

void applyLogLevel(std::string_view word) {
  if (word.empty() || word == "info") {
    log::SetLevel(log::Level::kInfo);
    return;
  }
  if (word == "debug") {
    log::SetLevel(log::Level::kDebug);
    log::Print("журнал узла: подробность debug");
    return;
  }
  log::Print(Sprintf("журнал узла: непонятная подробность %q, оставляю info", word));
  log::SetLevel(log::Level::kInfo);
}

FileLog startFileLog(std::string_view flag, const std::string& dataDir) {
  if (flag == "-") return {};
  std::string path(flag);
  if (path.empty()) {
    path = dataDir;
    // "data" gives "data/vox-dozaz.log"; an empty dataDir gives the bare file name, relative to
    // the working directory.
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(kFileName);
  }
  auto opened = Writer::Open(path, kDefaultMaxBytes);
  if (!opened.ok()) {
    log::Print(Sprintf("журнал узла пишется только в поток: %v", opened.error()));
    return {};
  }
  // The sink and the close function share ownership, so the writer outlives whichever is dropped
  // first.
  std::shared_ptr<Writer> writer = std::move(*opened);
  // Called under the logger's lock: a failure of the file is dropped here,
  // never logged.
  log::SetSink([writer](std::string_view line) {
    log::WriteStderr(line);
    writer->Write(line).error().Ignore();
  });
  // Printed after the sink is installed, so the file itself receives this line.
  log::Print(Sprintf("журнал узла: %s", writer->Path()));
  return FileLog{[writer] { return writer->Close(); }, writer->Path()};
}

}  // namespace vox::nodelog
