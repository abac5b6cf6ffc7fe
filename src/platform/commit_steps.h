#ifndef DATAFIX_PLATFORM_COMMIT_STEPS_H_
#define DATAFIX_PLATFORM_COMMIT_STEPS_H_

#include <string>

#include "platform/platform.h"

// The steps that put a temporary file in its target's place, which each system takes its own
// way (posix/replacement.cc, win32/replacement.cc), for the sequence that both share
// (commit.cc). Each takes a Replacement that BeginReplacement prepared and that is not written
// in place.
namespace datafix::platform::detail {

// Adds to `set` what a FlushAll after the rename must flush for the rename to be durable; false
// on any error.
bool AddRenameToFlush(const Replacement& replacement, FlushSet* set);

// Whether the target is still what `replacement.read_as` says: its stamp and, where times are
// too coarse to tell a save, its content.
bool TargetStillAsRead(const Replacement& replacement);

// Whether nothing is at the target's name now, as far as can be told.
bool TargetMissing(const Replacement& replacement);

// Where a temporary file is renamed to.
enum class RenameTo {
  // Its own complete name, which no other file has.
  kCompleteName,
  // Its target's name, over the target.
  kTarget,
  // Its target's name, which must be free: a file that appeared there stays.
  kFreeTarget,
};

// Renames the temporary file `from` (a path, as `replacement.staging` is) to `to` (a path).
// kHeld where another program holds either file for a moment (Windows).
Progress RenameStaging(const Replacement& replacement, const std::string& from,
                       const std::string& to, RenameTo how);

// Removes the temporary file `replacement.staging`, whose own handle is closed; kDone also
// where it is gone already, kHeld where another program holds it for a moment (Windows).
Progress RemoveStagingFile(const Replacement& replacement);

}  // namespace datafix::platform::detail

#endif  // DATAFIX_PLATFORM_COMMIT_STEPS_H_
