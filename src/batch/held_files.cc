// Files that another program holds for a moment, set aside while the rest of the batch goes on
// and tried again in rounds that share their pauses.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "batch/whole_file_batch.h"
#include "platform/hold_policy.h"
#include "platform/platform.h"

namespace datafix {

WholeFileBatch::WaitClock::WaitClock() : start_(platform::SteadyMilliseconds()) {}

std::int64_t WholeFileBatch::WaitClock::Now() const {
  return std::max(platform::SteadyMilliseconds() - start_, paused_);
}

void WholeFileBatch::WaitClock::Pause(std::int64_t milliseconds) {
  platform::Pause(static_cast<std::uint32_t>(milliseconds));
  paused_ += milliseconds;
}

void WholeFileBatch::PutInPlace(bool flushed, bool* needed_renamed) {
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
    if (Try(&file, clock, std::numeric_limits<std::int64_t>::max(), needed_renamed)) {
      set_aside.push_back(std::move(file));
    }
  }
  const std::int64_t deadline = clock.Now() + platform::kHeldRunBudget;
  while (!set_aside.empty()) {
    // One pause before each round, of at least the first pause even where a file is due
    // already: trying the rest of the batch seldom takes as long as a hold.
    std::int64_t next = set_aside.front().next;
    for (const SetAside& file : set_aside) next = std::min(next, file.next);
    clock.Pause(std::max(platform::kFirstHeldPause, next - clock.Now()));
    // Files due within the first pause come along, so that files set aside together keep in
    // step and share their pauses.
    const std::int64_t due = clock.Now() + platform::kFirstHeldPause;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < set_aside.size(); ++at) {
      if (set_aside[at].next > due || Try(&set_aside[at], clock, deadline, needed_renamed)) {
        if (kept != at) set_aside[kept] = std::move(set_aside[at]);
        ++kept;
      }
    }
    set_aside.resize(kept);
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
  const std::int64_t end = std::min(file->since + platform::kHeldFileBudget, deadline);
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
  file->next = std::min(end, now + std::min(platform::kLongestHeldPause,
                                            platform::kFirstHeldPause << std::min(file->tries, 4)));
  ++file->tries;
  return true;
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

}  // namespace datafix
