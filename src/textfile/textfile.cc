#include "textfile/textfile.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/content_hash.h"
#include "platform/platform.h"

namespace datafix {

namespace {

// ReadFileAndStamp, leaving the file open in `opened` when that is given.
std::optional<std::string> ReadFile(const std::string& path, platform::FileStamp* stamp,
                                    platform::File* opened) {
  try {
    std::string text;
    platform::File file = platform::OpenForReading(path);
    if (!file.IsOpen() || !platform::StampOf(file, stamp)) {
      // Only a file that is missing, or empty, has a text without being read.
      const std::optional<platform::FileStamp> found = platform::RegularFileStamp(path);
      if (!found || (found->exists && found->size != 0)) return std::nullopt;
      *stamp = *found;
      return text;
    }
    // What is read is what counts. Its length is the one the open file has; a file that
    // another program changes after that no longer matches the stamp, so that its new content
    // is never put in its place.
    const std::uint64_t length = stamp->size;
    if (length > text.max_size()) return std::nullopt;
    text.reserve(static_cast<std::size_t>(length));
    platform::AdviseLargeBuffer(text.data(), text.capacity());
    text.resize(static_cast<std::size_t>(length));
    // Cut short meanwhile: what is there is kept, never padding.
    std::size_t filled = 0;
    while (filled < text.size()) {
      const std::int64_t count = platform::ReadSome(file, &text[filled], text.size() - filled);
      if (count < 0) return std::nullopt;
      if (count == 0) break;
      filled += static_cast<std::size_t>(count);
    }
    text.resize(filled);
    // Where times cannot tell a save made just after this read, or a wait let another
    // program save within one tick of them, the content must.
    stamp->content = platform::HashOfContent(text);
    if (opened != nullptr) *opened = std::move(file);
    return text;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

// Changed bytes closer than this are written in one piece with the unchanged bytes between
// them, and no piece is longer than the longest: writes stay few, and each one short, so that
// another program's change is seldom written over and a change in the file's length between
// two pieces is seen before it could be.
constexpr std::uint64_t kJoinedGap = 4096;
constexpr std::uint64_t kLongestPiece = std::uint64_t{1} << 20;

}  // namespace

std::optional<std::string> ReadFileAndStamp(const std::string& path, platform::FileStamp* stamp) {
  return ReadFile(path, stamp, nullptr);
}

std::optional<std::string> ReadFileForUpdate(const std::string& path, platform::FileStamp* stamp,
                                             platform::File* opened) {
  return ReadFile(path, stamp, opened);
}

void AddChange(std::vector<Span>* changed, std::uint64_t offset, std::uint64_t size) {
  if (!changed->empty()) {
    Span& last = changed->back();
    if (offset <= last.offset + last.size + kJoinedGap &&
        offset + size - last.offset <= kLongestPiece) {
      last.size = std::max(last.size, offset + size - last.offset);
      return;
    }
  }
  changed->push_back({offset, size});
}

std::string ReadWholeFile(const std::string& path) {
  platform::FileStamp stamp;
  return ReadFileAndStamp(path, &stamp).value_or(std::string());
}

platform::Written WriteInPlace(platform::Replacement* replacement, const std::string& text,
                               const std::vector<Span>& changed) {
  const std::vector<Span> whole = {{0, text.size()}};
  // A file system that may drop a write may also put it elsewhere than asked (fusefat through
  // Wine does): there the whole text is written from the start, in order, as into a new file.
  const bool by_spans = !changed.empty() && !replacement->may_drop_writes;
  bool first = true;
  for (const Span& span : by_spans ? changed : whole) {
    const std::uint64_t end = std::min<std::uint64_t>(span.offset + span.size, text.size());
    for (std::uint64_t offset = span.offset; offset < end;) {
      const std::uint64_t piece = std::min(end - offset, kLongestPiece);
      // The first piece follows the check that the file is as read.
      if (!first) {
        const std::optional<std::uint64_t> size = platform::SizeOf(replacement->file);
        if (!size || *size < text.size()) return platform::Written::kFailed;
        if (*size > text.size()) return platform::Written::kChanged;
      }
      first = false;
      if (!platform::WriteAt(replacement->file, offset, text.data() + offset,
                             static_cast<std::size_t>(piece))) {
        return platform::Written::kFailed;
      }
      offset += piece;
    }
  }
  return platform::EndReplacementWrite(replacement);
}

}  // namespace datafix
