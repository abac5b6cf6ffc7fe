#include "textfile/textfile.h"

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

#include "platform/content_hash.h"
#include "platform/platform.h"

namespace datafix {

namespace {

// ReadFileAndStamp, leaving the file open in `opened` when that is given.
std::optional<std::string> ReadFile(const std::string& path, platform::FileStamp* stamp,
                                    platform::File* opened) {
  const std::optional<platform::FileStamp> found = platform::RegularFileStamp(path);
  if (!found) return std::nullopt;
  *stamp = *found;
  if (found->size == 0) return std::string();
  try {
    std::string text;
    platform::File file =
        opened != nullptr ? platform::OpenForUpdate(path) : platform::OpenForReading(path);
    // What is read is what counts: the file may have been replaced or resized since it was
    // looked at. Its length is the one the open file has; a file that another program
    // changes after that no longer matches the stamp, so that its new content is never put
    // in its place.
    if (!file.IsOpen() || !platform::StampOf(file, stamp)) return std::nullopt;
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
    // Where times cannot tell a save made just after this read, the content must.
    if (stamp->coarse) stamp->content = platform::HashOfContent(text);
    if (opened != nullptr) *opened = std::move(file);
    return text;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> ReadFileAndStamp(const std::string& path, platform::FileStamp* stamp) {
  return ReadFile(path, stamp, nullptr);
}

std::optional<std::string> ReadFileForUpdate(const std::string& path, platform::FileStamp* stamp,
                                             platform::File* opened) {
  return ReadFile(path, stamp, opened);
}

std::string ReadWholeFile(const std::string& path) {
  platform::FileStamp stamp;
  return ReadFileAndStamp(path, &stamp).value_or(std::string());
}

bool WriteWholeFile(const std::string& path, const std::string& text,
                    const std::optional<platform::FileStamp>& read_as,
                    const NeedsWrite& still_needed) {
  WholeFileBatch batch;
  batch.Write(path, text, read_as, true, platform::File(), still_needed);
  return batch.Finish();
}

void WholeFileBatch::Write(const std::string& path, const std::string& text,
                           const std::optional<platform::FileStamp>& read_as, bool needed,
                           platform::File opened, const NeedsWrite& still_needed) {
  // A file that cannot be opened may be one too many for the descriptors this batch holds:
  // once they are released, it gets a second chance.
  bool staged = Stage(path, text, read_as, needed, std::move(opened), still_needed);
  if (!staged && !waiting_.empty()) {
    Finish();
    staged = Stage(path, text, read_as, needed, platform::File(), still_needed);
  }
  if (!staged && needed) missed_.push_back({path, still_needed});
  if (waiting_.size() >= max_files_ || waiting_bytes_ >= max_bytes_) Finish();
}

bool WholeFileBatch::Finish() {
  const bool flushed = platform::FlushAll(&flush_);
  bool needed_renamed = false;
  for (Waiting& waiting : waiting_) {
    waiting.replacement.renames = &renames_;
    const bool landed = flushed && platform::CommitReplacement(&waiting.replacement);
    if (!landed && waiting.needed) missed_.push_back({waiting.path, waiting.still_needed});
    if (landed && waiting.needed) needed_renamed = true;
  }
  // A power cut could otherwise take back a rename that was reported done.
  if (!platform::FlushAll(&renames_) && needed_renamed) all_landed_ = false;
  waiting_.clear();
  waiting_bytes_ = 0;
  // Only now: a file missed through one name may have landed through another since.
  CountMissed();
  return all_landed_;
}

void WholeFileBatch::CountMissed() {
  for (const Missed& missed : missed_) {
    if (!missed.still_needed) {
      all_landed_ = false;
      continue;
    }
    platform::FileStamp stamp;
    const std::optional<std::string> text = ReadFileAndStamp(missed.path, &stamp);
    if (!text || missed.still_needed(*text)) all_landed_ = false;
  }
  missed_.clear();
}

bool WholeFileBatch::Stage(const std::string& path, const std::string& text,
                           const std::optional<platform::FileStamp>& read_as, bool needed,
                           platform::File opened, const NeedsWrite& still_needed) {
  Waiting& waiting = waiting_.emplace_back();
  waiting.needed = needed;
  waiting.path = path;
  waiting.still_needed = still_needed;
  platform::Replacement& replacement = waiting.replacement;
  if (!platform::BeginReplacement(path, text, read_as, &replacement, std::move(opened)) ||
      !platform::AddToFlush(replacement.file, &flush_) ||
      !platform::WriteAll(replacement.file, text) || !platform::EndReplacementWrite(&replacement)) {
    waiting_.pop_back();
    return false;
  }
  waiting_bytes_ += text.size();
  return true;
}

}  // namespace datafix
