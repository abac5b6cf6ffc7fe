#include "textfile/textfile.h"

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

#include "platform/platform.h"

namespace datafix {

namespace {

// Appends to `text` what `file` holds from where it stands to its end; false on an error.
bool ReadToEnd(const platform::File& file, std::string* text) {
  char piece[64 * 1024];
  for (;;) {
    const std::int64_t count = platform::ReadSome(file, piece, sizeof piece);
    if (count < 0) return false;
    if (count == 0) return true;
    text->append(piece, static_cast<std::size_t>(count));
  }
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  const std::optional<std::uint64_t> length = platform::RegularFileSize(path);
  if (!length || *length == 0) return {};
  try {
    std::string text;
    if (*length > text.max_size()) return {};
    platform::File file = platform::OpenForReading(path);
    if (!file.IsOpen()) return {};
    text.reserve(static_cast<std::size_t>(*length));
    platform::AdviseLargeBuffer(text.data(), text.capacity());
    text.resize(static_cast<std::size_t>(*length));
    // The length is only a guess once the file is open: another program may have cut it
    // short (keep what is there, never padding) or made it longer (read on to the end).
    std::size_t filled = 0;
    while (filled < text.size()) {
      const std::int64_t count = platform::ReadSome(file, &text[filled], text.size() - filled);
      if (count < 0) return {};
      if (count == 0) break;
      filled += static_cast<std::size_t>(count);
    }
    text.resize(filled);
    if (filled == *length && !ReadToEnd(file, &text)) return {};
    return text;
  } catch (const std::bad_alloc&) {
    return {};
  } catch (const std::length_error&) {
    return {};
  }
}

void WriteWholeFile(const std::string& path, const std::string& text) {
  WholeFileBatch batch;
  batch.Write(path, text);
  batch.Finish();
}

void WholeFileBatch::Write(const std::string& path, const std::string& text) {
  // A file that cannot be opened may be one too many for the descriptors this batch holds:
  // once they are released, it gets a second chance.
  if (!Stage(path, text) && !waiting_.empty()) {
    Finish();
    Stage(path, text);
  }
  if (waiting_.size() >= max_files_ || waiting_bytes_ >= max_bytes_) Finish();
}

void WholeFileBatch::Finish() {
  if (platform::FlushAll(&flush_)) {
    for (platform::Replacement& replacement : waiting_) platform::CommitReplacement(&replacement);
  }
  waiting_.clear();
  waiting_bytes_ = 0;
}

bool WholeFileBatch::Stage(const std::string& path, const std::string& text) {
  platform::Replacement& replacement = waiting_.emplace_back();
  if (!platform::BeginReplacement(path, &replacement) ||
      !platform::AddToFlush(replacement.file, &flush_) ||
      !platform::WriteAll(replacement.file, text) || !platform::EndReplacementWrite(&replacement)) {
    waiting_.pop_back();
    return false;
  }
  waiting_bytes_ += text.size();
  return true;
}

}  // namespace datafix
