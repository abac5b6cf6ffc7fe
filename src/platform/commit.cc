// Putting a temporary file in its target's place, the same sequence on every system.

#include <optional>
#include <string>
#include <utility>

#include "platform/commit_steps.h"
#include "platform/platform.h"
#include "platform/staging_name.h"

namespace datafix::platform {

Progress CommitReplacement(Replacement* replacement) {
  // Written in place, the file already holds its new content.
  if (replacement->staging.empty()) return Progress::kDone;
  if (replacement->renames != nullptr &&
      !detail::AddRenameToFlush(*replacement, replacement->renames)) {
    return Progress::kFailed;
  }
  const std::optional<FileStamp>& read_as = replacement->read_as;
  const bool replace = read_as ? read_as->exists : Exists(replacement->target);
  const auto keep_if_lost = [&](Progress progress) {
    // A failed rename leaves both names as they were, where it is one step. Where it may not
    // be and the target is gone all the same (even if the check before a later try saw that),
    // the complete file may be its only copy: it stays, for the next run to move into its
    // place.
    if (progress == Progress::kFailed && replace && replacement->rename_may_lose_target &&
        IsCompleteStagingName(replacement->staging) && detail::TargetMissing(*replacement)) {
      replacement->staging.clear();
    }
    return progress;
  };
  // Checked before the mark below, so that only the moment between the two renames could pass a
  // target removed on purpose for a lost one; and again before each later try of a commit that
  // another program held: a wait may outlast another program's change. A target that another
  // program changed or removed is that program's: the new content goes.
  if (read_as && !detail::TargetStillAsRead(*replacement)) return keep_if_lost(Progress::kFailed);
  if (replacement->rename_may_lose_target && !IsCompleteStagingName(replacement->staging)) {
    // The content is on disk (the caller's FlushAll): the new name says so, to a later run that
    // finds the file where the rename below lost its target. A commit held after this step
    // takes up again at the next.
    std::string complete = CompleteStagingName(replacement->staging);
    const Progress marked = detail::RenameStaging(*replacement, replacement->staging, complete,
                                                  detail::RenameTo::kCompleteName);
    if (marked != Progress::kDone) return marked;
    replacement->staging = std::move(complete);
  }
  const Progress renamed = keep_if_lost(
      detail::RenameStaging(*replacement, replacement->staging, replacement->target,
                            replace ? detail::RenameTo::kTarget : detail::RenameTo::kFreeTarget));
  if (renamed == Progress::kDone) replacement->staging.clear();
  return renamed;
}

Progress DropReplacement(Replacement* replacement) {
  if (replacement->staging.empty()) return Progress::kDone;
  replacement->file.Close();
  const Progress removed = detail::RemoveStagingFile(*replacement);
  if (removed == Progress::kDone) replacement->staging.clear();
  return removed;
}

}  // namespace datafix::platform
