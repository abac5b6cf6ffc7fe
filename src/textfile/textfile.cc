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

// How long one file may wait at one step (putting it in place, removing its temporary file),
// counted from its first refusal there, and how long a flush may wait at all once each of its
// files was tried, in milliseconds: a file held longer is left, and a run never hangs on files
// held for good.
constexpr std::int64_t kStepBudget = 2000;
constexpr std::int64_t kFlushBudget = 10000;
// The first pause before a held file is tried again, doubled at each try up to the longest:
// a short hold costs little, and a file whose hold ends is seldom kept waiting long after.
constexpr std::int64_t kFirstPause = 10;
constexpr std::int64_t kLongestPause = 160;

// Changed bytes closer than this are written in one piece with the unchanged bytes between
// them, and no piece is longer than the longest: writes stay few, and each one short, so that
// another program's change is seldom written over and a change in the file's length between
// two pieces is seen before it could be.
constexpr std::uint64_t kJoinedGap = 4096;
constexpr std::uint64_t kLongestPiece = std::uint64_t{1} << 20;

// Writes into `replacement`, a file written in place whose content is as long as `text`, the
// bytes of `changed` (all of `text` when it is empty), piece by piece, each only while the file
// still has its length (EndReplacementWrite tells what a change of length means).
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

WholeFileBatch::WaitClock::WaitClock() : start_(platform::SteadyMilliseconds()) {}

std::int64_t WholeFileBatch::WaitClock::Now() const {
  return std::max(platform::SteadyMilliseconds() - start_, paused_);
}

void WholeFileBatch::WaitClock::Pause(std::int64_t milliseconds) {
  platform::Pause(static_cast<std::uint32_t>(milliseconds));
  paused_ += milliseconds;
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
  WaitClock clock;
  // A file that another program holds for a moment (a scanner, a sync client, both of which
  // open each new file) is set aside while the others go on, and tried again after a pause:
  // the holds of many files overlap, and so do the waits for them. One pause serves every file
  // set aside; each file waits only for its own hold. So does a file held when it was to be
  // opened for writing: it is not written yet, and this flush is not its own.
  std::vector<SetAside> set_aside;
  for (Waiting& waiting : waiting_) {
    waiting.replacement.renames = &renames_;
    SetAside file;
    file.waiting = &waiting;
    file.dropping = !flushed && !waiting.held_at_open;
    if (Try(&file, clock, std::numeric_limits<std::int64_t>::max(), &needed_renamed)) {
      set_aside.push_back(std::move(file));
    }
  }
  const std::int64_t deadline = clock.Now() + kFlushBudget;
  while (!set_aside.empty()) {
    // One pause before each round, of at least the first pause even where a file is due
    // already: trying the rest of the batch seldom takes as long as a hold.
    std::int64_t next = set_aside.front().next;
    for (const SetAside& file : set_aside) next = std::min(next, file.next);
    clock.Pause(std::max(kFirstPause, next - clock.Now()));
    // Files due within the first pause come along, so that files set aside together keep in
    // step and share their pauses.
    const std::int64_t due = clock.Now() + kFirstPause;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < set_aside.size(); ++at) {
      if (set_aside[at].next > due || Try(&set_aside[at], clock, deadline, &needed_renamed)) {
        if (kept != at) set_aside[kept] = std::move(set_aside[at]);
        ++kept;
      }
    }
    set_aside.resize(kept);
  }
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

bool WholeFileBatch::Try(SetAside* file, const WaitClock& clock, std::int64_t deadline,
                         bool* needed_renamed) {
  Waiting& waiting = *file->waiting;
  platform::Replacement& replacement = waiting.replacement;
  const bool needed = waiting.needed;
  platform::Progress progress = waiting.held_at_open ? Reopen(file) : platform::Progress::kDone;
  if (progress == platform::Progress::kFailed) return false;
  if (progress == platform::Progress::kDone) {
    if (!file->dropping) {
      progress = platform::CommitReplacement(&replacement);
      if (progress == platform::Progress::kDone) {
        if (needed) *needed_renamed = true;
        return false;
      }
      if (progress == platform::Progress::kFailed) file->dropping = true;
    }
    if (file->dropping) progress = platform::DropReplacement(&replacement);
    if (progress != platform::Progress::kHeld) {
      if (needed) missed_.push_back({waiting.path, waiting.still_needed});
      return false;
    }
  }
  // The time of this refusal itself: a round over many files takes a while.
  const std::int64_t now = clock.Now();
  // A commit that got past one step before it was held (the open for writing among them), or a
  // removal, is held at another step, which has a budget of its own.
  if (file->step_opening != waiting.held_at_open || file->step != replacement.staging ||
      file->step_dropping != file->dropping) {
    file->step_opening = waiting.held_at_open;
    file->step = replacement.staging;
    file->step_dropping = file->dropping;
    file->since = now;
    file->tries = 0;
  }
  const std::int64_t end = std::min(file->since + kStepBudget, deadline);
  if (now >= end) {
    if (waiting.held_at_open) {
      // Nothing was written: the file stays as it is, and what it then holds tells.
      if (needed) missed_.push_back({waiting.path, waiting.still_needed});
      return false;
    }
    if (file->dropping) {
      // Left for a later run to remove.
      if (needed) missed_.push_back({waiting.path, waiting.still_needed});
      return false;
    }
    // Its temporary file goes, where it can.
    file->dropping = true;
    return Try(file, clock, deadline, needed_renamed);
  }
  file->next =
      std::min(end, now + std::min(kLongestPause, kFirstPause << std::min(file->tries, 4)));
  ++file->tries;
  return true;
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

platform::Progress WholeFileBatch::Reopen(SetAside* file) {
  Waiting& waiting = *file->waiting;
  const platform::Progress begun =
      platform::BeginReplacement(waiting.path, waiting.text, waiting.read_as, &waiting.replacement);
  if (begun == platform::Progress::kHeld) return begun;
  waiting.held_at_open = false;
  const std::string text = std::move(waiting.text);
  const std::vector<Span> changed = std::move(waiting.changed);
  platform::FlushSet flush;
  const Filled filled = begun == platform::Progress::kDone ? Fill(&waiting, text, changed, &flush)
                                                           : Filled::kNotWritten;
  if (filled != Filled::kWritten) {
    if (filled == Filled::kNotWritten && waiting.needed) {
      missed_.push_back({waiting.path, waiting.still_needed});
    }
    return platform::Progress::kFailed;
  }
  // The batch's flush is over: it is flushed on its own, which costs no more on Windows, the
  // one system where a file is held, as a flush there is one file's anyway.
  if (!platform::FlushAll(&flush)) {
    if (waiting.needed) all_landed_ = false;
    file->dropping = true;
  }
  return platform::Progress::kDone;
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
