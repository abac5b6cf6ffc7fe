#ifndef DATAFIX_PLATFORM_POLICY_H_
#define DATAFIX_PLATFORM_POLICY_H_

#include "platform/staging_name.h"

// The two choices that decide what becomes of a file on disk, made here once for every build
// from plain facts that each system gathers and then carries out: how new content reaches an
// existing file, and what becomes of a temporary file that a run left behind. docs/design.md
// gives both as tables.
namespace datafix::platform {

// How new content reaches a file that is there and that this process may write.
enum class WriteWay {
  // Through a temporary file that takes the file's place: the file is whole old or whole new
  // at every moment.
  kReplace,
  // Over the file's own bytes, through the file itself: it keeps its names, owner, security and
  // attributes, and every byte is old or new at every moment (only for content of its length).
  kInPlace,
  // Not at all: neither way keeps what the file is, or what it holds.
  kLeave,
};

// What decides the way. Each is false where the system has no such thing.
struct WriteFacts {
  // The new content is exactly as long as the file.
  bool same_length = false;
  // The file has other names that a replacement would leave on the old content (hard links),
  // or is reached through a link that one would turn into a plain file (Windows: a reparse
  // point).
  bool several_names = false;
  // This user may write the file but not remove it (Windows): its replacement would be refused
  // for good, and its temporary file left behind.
  bool may_not_remove = false;
  // The file may have attributes that this process cannot see, which a new file would silently
  // lack (Linux: trusted.* without CAP_SYS_ADMIN; Windows: auditing entries it cannot read).
  bool may_have_unseen_attributes = false;
  // The file has attributes that a new file made by this process would lack, and that must not
  // be lost (Windows: auditing entries).
  bool has_uncopied_attributes = false;
  // A rename over the file may lose it, and the name of its temporary file could not tell a
  // later run which file it was for: lost so, the file would be gone for good.
  bool staging_unrecoverable = false;
  // Learned once the temporary file is made: it could not be given what the file has (owner,
  // group, mode, flags, attributes, security), or could not take its place.
  bool staging_differs = false;
  // A write through the file takes something from it: set-user-ID or set-group-ID bits, or
  // capabilities (Linux).
  bool write_clears_privileges = false;
};

// The way for a file with these facts. Some facts cost a call to learn and matter only for
// some answers: a system may ask first without them (false) and again once it has learned
// them, `staging_differs` after making the temporary file that kReplace asks for and
// `write_clears_privileges` before writing in place.
WriteWay DecideWrite(const WriteFacts& facts);

// What becomes of a temporary file that a run left behind.
enum class LeftoverFate {
  // Not this tool's (a link or a directory named like one), or gone: nothing to do.
  kPass,
  // Somebody may still be at work on it, or what its target is cannot be told: it stays, and
  // its target, if missing, is neither created nor reported done, as it may be the only copy.
  kKeep,
  // Removed: its target holds its whole old or its whole new content, or it names none.
  kRemove,
  // It takes its missing target's place (never over a file that appears meanwhile: that one is
  // newer, and this one is removed).
  kRestore,
  // kRestore if every byte it names is there, made durable first, and kRemove otherwise.
  kRestoreIfWhole,
};

// Where a leftover's target stands.
enum class TargetState { kThere, kMissing, kUnknown };

// What decides a leftover's fate.
struct LeftoverFacts {
  // What its name tells.
  StagingName name;
  // A regular file, still there under its name.
  bool ours = false;
  // Another run, or another program, still has it open, or who has cannot be told.
  bool in_use = false;
  // A rename over a file may lose it on the file system the leftover is on now.
  bool may_lose_target_here = false;
  // Its target, where its name tells one; kUnknown when it was not looked at.
  TargetState target = TargetState::kUnknown;
};

// Whether the fate of a leftover with these facts depends on its target: a system looks at the
// target only then, once the leftover is known to be abandoned.
bool NeedsTarget(const LeftoverFacts& facts);

// The fate of a leftover with these facts.
LeftoverFate DecideLeftover(const LeftoverFacts& facts);

}  // namespace datafix::platform

#endif  // DATAFIX_PLATFORM_POLICY_H_
