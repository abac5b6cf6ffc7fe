#include "batch/whole_file_batch.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/content_hash.h"
#include "platform/platform.h"
#include "textfile/textfile.h"

namespace datafix {

bool WriteWholeFile(const std::string& path, const std::string& text,
                    const std::optional<platform::FileStamp>& read_as,
                    const NeedsWrite& still_needed) {
  WholeFileBatch batch;
  batch.Write(path, text, read_as, true, platform::File(), still_needed);
  return batch.Finish();
}

void WholeFileBatch::Write(const std::string& path, const std::string& text,
                           const std::optional<platform::FileStamp>& read_as, bool needed,
                           platform::File opened, const NeedsWrite& still_needed,
                           const std::vector<Span>& changed) {
  // A file that cannot be opened may be one too many for the descriptors this batch holds:
  // once they are released, it gets a second chance.
  bool staged = Stage(path, text, read_as, needed, std::move(opened), still_needed, changed);
  if (!staged && !waiting_.empty()) {
    Finish();
    staged = Stage(path, text, read_as, needed, platform::File(), still_needed, changed);
  }
  if (!staged && needed) missed_.push_back({path, still_needed});
  if (waiting_.size() >= max_files_ || waiting_bytes_ >= max_bytes_) Finish();
}

bool WholeFileBatch::Finish() {
  const bool flushed = platform::FlushAll(&flush_);
  // A flush that fails may have lost any write it covers, whatever the files show when read
  // again: that comes from the cache that failed to reach the disk.
  if (!flushed) {
    for (const Waiting& waiting : waiting_) {
      if (waiting.needed && !waiting.held_at_open) all_landed_ = false;
    }
  }
  bool needed_renamed = false;
  PutInPlace(flushed, &needed_renamed);
  // A power cut could otherwise take back a rename that was reported done.
  if (!platform::FlushAll(&renames_) && needed_renamed) all_landed_ = false;
  if (flushed) CheckWrittenInPlace();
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
    // A file gone since may have gone in a rename that failed halfway, its new content waiting
    // in a temporary file for the next run: it is not done.
    platform::FileStamp stamp;
    const std::optional<std::string> text = ReadFileAndStamp(missed.path, &stamp);
    if (!text || !stamp.exists || missed.still_needed(*text)) all_landed_ = false;
  }
  missed_.clear();
}

void WholeFileBatch::CheckWrittenInPlace() {
  for (const Waiting& waiting : waiting_) {
    if (!waiting.written) continue;
    // A fresh open: the driver then reads the file again rather than what the open that wrote
    // it left in the cache.
    platform::FileStamp stamp;
    const std::optional<std::string> text = ReadFileAndStamp(waiting.path, &stamp);
    if (!text || platform::HashOfContent(*text) != *waiting.written) all_landed_ = false;
  }
}

WholeFileBatch::Filled WholeFileBatch::Fill(Waiting* waiting, const std::string& text,
                                            const std::vector<Span>& changed,
                                            platform::FlushSet* flush) {
  platform::Replacement& replacement = waiting->replacement;
  if (!platform::AddToFlush(replacement.file, flush)) return Filled::kNotWritten;
  if (!replacement.staging.empty()) {
    return platform::WriteAll(replacement.file, text) &&
                   platform::EndReplacementWrite(&replacement) == platform::Written::kDone
               ? Filled::kWritten
               : Filled::kNotWritten;
  }
  switch (WriteInPlace(&replacement, text, changed)) {
    case platform::Written::kDone:
      if (replacement.may_drop_writes) waiting->written = platform::HashOfContent(text);
      return Filled::kWritten;
    case platform::Written::kChanged:
      // Another file under the name now: whether it still needs the write, it tells once read
      // again.
      if (waiting->needed) missed_.push_back({waiting->path, waiting->still_needed});
      return Filled::kCounted;
    case platform::Written::kFailed:
      break;
  }
  // Some of it may be new, and show so when read again, yet not reach the disk.
  if (waiting->needed) all_landed_ = false;
  return Filled::kCounted;
}

bool WholeFileBatch::Stage(const std::string& path, const std::string& text,
                           const std::optional<platform::FileStamp>& read_as, bool needed,
                           platform::File opened, const NeedsWrite& still_needed,
                           const std::vector<Span>& changed) {
  Waiting& waiting = waiting_.emplace_back();
  waiting.needed = needed;
  waiting.path = path;
  waiting.still_needed = still_needed;
  const platform::Progress begun =
      platform::BeginReplacement(path, text, read_as, &waiting.replacement, std::move(opened));
  if (begun == platform::Progress::kFailed) {
    waiting_.pop_back();
    return false;
  }
  if (begun == platform::Progress::kHeld) {
    // Waiting for it here would add its hold to those of the files after it.
    waiting.held_at_open = true;
    waiting.text = text;
    waiting.read_as = read_as;
    waiting.changed = changed;
  } else {
    switch (Fill(&waiting, text, changed, &flush_)) {
      case Filled::kWritten:
        break;
      case Filled::kNotWritten:
        waiting_.pop_back();
        return false;
      case Filled::kCounted:
        waiting_.pop_back();
        return true;
    }
  }
  waiting_bytes_ += text.size();
  return true;
}

}  // namespace datafix
