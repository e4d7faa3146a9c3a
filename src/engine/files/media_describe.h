// Describing a file's media for a client: its tags and embedded cover, the
// frame size and duration of a video container and the tracks of a
// Matroska or WebM file, of a local path or of an attachment the node
// holds. Only the containers' indexes are read, never the media data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/reader_forms.h"
#include "file/tracks.h"

namespace vox::engine {

class Node;

// "узел: состав файла не разобран": an attachment not held whole, or one
// whose tracks could not be read.
extern const Error ErrMediaNotParsed;

struct MediaDescription {
  std::string Name;
  std::string MIME;
  int64_t Size = 0;
  std::string Info;   // JSON info blocks from the tags, "" for none
  std::string Cover;  // the embedded cover picture, "" for none
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Duration = 0;  // milliseconds
  std::vector<file::MediaTrack> Tracks;
};

// The description of the file at path; open and stat failures come back
// unchanged, a directory is refused with ErrIsDirectory as its cause.
// A stop ends the reading between blocks.
Result<MediaDescription> DescribeMediaAt(const std::string& path,
                                         const Context& stop = Context::Background());

// The description of an attachment held whole. An attachment that does not
// open fails with ErrMediaNotParsed beside the cause; one that is not a
// Matroska or WebM file with a track gives its description together with
// ErrMediaNotParsed (read it with the error).
struct DescribedFile {
  MediaDescription desc;
  Error err;
};
DescribedFile DescribeMediaOfFile(Node& n, const std::string& chat, const std::string& fileID);

// A seekable reader read at offsets: each read seeks from the start, then
// fills the buffer; ending early is an error.
class seekReaderAt final : public ReaderAt {
 public:
  explicit seekReaderAt(ReadSeeker& r) : r_(r) {}
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;

 private:
  ReadSeeker& r_;
};

}  // namespace vox::engine
