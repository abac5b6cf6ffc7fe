#include "platform/policy.h"

namespace datafix::platform {

WriteWay DecideWrite(const WriteFacts& facts) {
  // In place, every state on the way is, byte by byte, the old or the new content only where
  // the length stays; and a write must not take anything from the file.
  const WriteWay in_place_or_leave =
      facts.same_length && !facts.write_clears_privileges ? WriteWay::kInPlace : WriteWay::kLeave;
  // A replacement would leave a name on the old content, or be refused for good.
  if (facts.several_names || facts.may_not_remove) return in_place_or_leave;
  // A new file would lose what it cannot carry, or the file could be lost for good: in place
  // where that keeps every byte old or new. Where the length changes, attributes that may
  // merely be unseen are the lesser harm than never correcting the file; those known to be
  // there, or the risk of losing the file, are not.
  const bool replacing_may_lose = facts.may_have_unseen_attributes ||
                                  facts.has_uncopied_attributes || facts.staging_unrecoverable;
  if (facts.same_length && replacing_may_lose) return in_place_or_leave;
  if (facts.has_uncopied_attributes || facts.staging_unrecoverable) return WriteWay::kLeave;
  // The temporary file, made, is not what the file is: written in place, the file keeps all
  // of it.
  if (facts.staging_differs) return in_place_or_leave;
  return WriteWay::kReplace;
}

namespace {

// A run marks a temporary file complete only just before a rename that may lose its target on
// the file system it writes on: beside a missing target such a file is evidence that the rename
// lost it rather than that it was removed on purpose, whatever file system the folder is on now
// (it may since have been copied from a FAT stick as it was). An earlier version named every
// file for its content, on any file system: such a file is that evidence only where a rename may
// lose its target here, and only when every byte is there.
bool MayBeLostTarget(const LeftoverFacts& facts) {
  return facts.name.target &&
         (facts.name.complete || (facts.name.content && facts.may_lose_target_here));
}

}  // namespace

bool NeedsTarget(const LeftoverFacts& facts) {
  return facts.ours && !facts.in_use && MayBeLostTarget(facts);
}

LeftoverFate DecideLeftover(const LeftoverFacts& facts) {
  if (!facts.ours) return LeftoverFate::kPass;
  if (facts.in_use) return LeftoverFate::kKeep;
  // A target that is there holds its whole old or its whole new content.
  if (!MayBeLostTarget(facts)) return LeftoverFate::kRemove;
  switch (facts.target) {
    case TargetState::kThere:
      return LeftoverFate::kRemove;
    case TargetState::kMissing:
      return facts.name.complete ? LeftoverFate::kRestore : LeftoverFate::kRestoreIfWhole;
    case TargetState::kUnknown:
      break;
  }
  // Removed, it could be the last copy.
  return LeftoverFate::kKeep;
}

}  // namespace datafix::platform
