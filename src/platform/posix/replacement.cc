// Putting new content in a file's place: through a temporary file and a rename, or in place,
// as DecideWrite (policy.h) chooses from what this file shows.

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "platform/platform.h"
#include "platform/policy.h"
#include "platform/posix/internal.h"
#include "platform/staging_name.h"

namespace datafix::platform {

using detail::BaseName;
using detail::CopyOwnerAttributesAndMode;
using detail::CreateStaging;
using detail::Fd;
using detail::FileSystemOfDirectory;
using detail::FollowPath;
using detail::ForgetStatus;
using detail::GiveNewFileMode;
using detail::Join;
using detail::KnownStatus;
using detail::OpenFound;
using detail::Outcome;
using detail::RecentWalk;
using detail::SeesEveryAttribute;
using detail::StampFrom;
using detail::StatusKnown;
using detail::StillAsRead;
using detail::Walk;

namespace {

// Makes `replacement` write in place into the file that `walk` found, whose status was
// `original` at the read, if DecideWrite still says so once a write is known to take nothing
// from the file (`facts` tell the rest), and only while the file is still as read. `existing`
// is that file, open for writing already where `writable`.
bool BeginInPlace(const Walk& walk, File existing, bool writable, const struct stat& original,
                  WriteFacts facts, const std::optional<FileStamp>& read_as,
                  Replacement* replacement) {
  if (DecideWrite(facts) != WriteWay::kInPlace) return false;
  struct stat now {};
  File file;
  if (writable) {
    file = std::move(existing);
    now = original;
  } else {
    // The open that read goes first: a FUSE driver may drop a write made through an open that
    // has read, and keep one made through a new open.
    existing.Close();
    file = OpenFound(walk, O_WRONLY, &now);
  }
  // Nothing checks the file again before it is written: it must be as read now, not just when
  // it was read. Where times are too coarse to tell a save made meanwhile, so must its content.
  if (!file.IsOpen() || (read_as && StampFrom(now) != *read_as) ||
      now.st_size != original.st_size ||
      (read_as && read_as->coarse && !StillAsRead(Fd(*walk.dir.file), walk.name, *read_as))) {
    return false;
  }
  // A write takes from a file its set-user-ID and set-group-ID bits, unless the writer may keep
  // them, and always its capabilities.
  facts.write_clears_privileges = (now.st_mode & (S_ISUID | S_ISGID)) != 0 ||
                                  ::fgetxattr(Fd(file), "security.capability", nullptr, 0) >= 0;
  if (DecideWrite(facts) != WriteWay::kInPlace) return false;
  replacement->device = now.st_dev;
  replacement->index = now.st_ino;
  replacement->size = static_cast<std::uint64_t>(now.st_size);
  replacement->may_drop_writes = FileSystemOfDirectory(walk.dir.file).behind_fuse;
  replacement->file = std::move(file);
  return true;
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

Replacement::~Replacement() {
  if (staging.empty()) return;
  file.Close();
  if (system.directory && system.directory->IsOpen()) {
    ::unlinkat(Fd(*system.directory), BaseName(staging).c_str(), 0);
  }
}

namespace {

// The file at a path as a replacement finds it after its read.
struct Found {
  // Where the path led.
  Walk walk;
  // The file, where one is there: as the read opened it (for reading only), or else opened for
  // writing (`writable`).
  File file;
  struct stat st {};
  bool writable = false;
};

// The file at `path`, which the read opened as `opened` (or not, when not open).
Found FindAsRead(const std::string& path, File opened) {
  // A link stays as it is and the file it leads to gets the new content; a link that leads
  // nowhere is left alone rather than replaced by a file.
  Found found;
  found.walk = RecentWalk(path);
  // The file as it was read: what was known of it then is what it still is, unless it was
  // written since, which the checks before each write tell.
  if (const KnownStatus* known = StatusKnown(Fd(opened));
      known != nullptr && known->stamp && found.walk.outcome == Outcome::kFound &&
      known->st.st_dev == found.walk.st.st_dev && known->st.st_ino == found.walk.st.st_ino) {
    found.st = known->st;
    found.file = std::move(opened);
    return found;
  }
  opened.Close();
  while (!found.file.IsOpen()) {
    // Opening for writing is the one check that covers every reason a file may not be
    // written. It must come first: a rename would replace even a read-only file.
    if (found.walk.outcome == Outcome::kFound) {
      found.file = OpenFound(found.walk, O_WRONLY, &found.st);
    }
    if (found.file.IsOpen() || !found.walk.reused) break;
    found.walk = FollowPath(path, true);
  }
  found.writable = found.file.IsOpen();
  return found;
}

// What DecideWrite needs to know of the file `found`, to be given `content`, on a file system
// with `traits`, as far as it can be known before a temporary file is made.
WriteFacts WriteFactsOf(const Found& found, const std::string& content,
                        const detail::FileSystemTraits& traits) {
  WriteFacts facts;
  facts.same_length = static_cast<std::uint64_t>(found.st.st_size) == content.size();
  facts.several_names = found.st.st_nlink > 1;
  // trusted.* is hidden from a process without CAP_SYS_ADMIN.
  facts.may_have_unseen_attributes = !SeesEveryAttribute();
  facts.staging_unrecoverable =
      traits.rename_may_lose_target && !StagingNameHoldsTarget(found.walk.name);
  facts.write_clears_privileges = (found.st.st_mode & (S_ISUID | S_ISGID)) != 0;
  return facts;
}

// BeginReplacement, where nothing is refused only for a moment: no program holds a file here.
bool Begin(const std::string& path, const std::string& content,
           const std::optional<FileStamp>& read_as, Replacement* replacement, File opened) {
  Found found = FindAsRead(path, std::move(opened));
  const Walk& walk = found.walk;
  const bool exists = walk.outcome == Outcome::kFound;
  if (!exists && (walk.outcome != Outcome::kMissing || !walk.dir.file || walk.links > 0))
    return false;
  // A file that came or went since the read is another program's now.
  if (read_as && read_as->exists != exists) return false;
  replacement->read_as = read_as;
  replacement->system.directory = walk.dir.file;
  replacement->target = Join(walk.dir.path, walk.name);
  const detail::FileSystemTraits file_system = FileSystemOfDirectory(walk.dir.file);
  WriteFacts facts;
  if (exists) {
    if (!found.file.IsOpen() || (read_as && StampFrom(found.st) != *read_as)) return false;
    facts = WriteFactsOf(found, content, file_system);
    switch (DecideWrite(facts)) {
      case WriteWay::kInPlace:
        return BeginInPlace(walk, std::move(found.file), found.writable, found.st, facts, read_as,
                            replacement);
      case WriteWay::kLeave:
        return false;
      case WriteWay::kReplace:
        break;
    }
    // The file was opened for reading only: this asks the system the question an open for
    // writing would, without opening it so.
    if (!found.writable && ::faccessat(Fd(*walk.dir.file), walk.name.c_str(), W_OK,
                                       AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
  }

  std::string staging;
  File file = CreateStaging(*walk.dir.file, walk.name, &staging);
  if (!file.IsOpen()) return false;
  replacement->file = std::move(file);
  replacement->staging = Join(walk.dir.path, staging);
  replacement->rename_may_lose_target = file_system.rename_may_lose_target;
  // A file system without flock only costs the guard against a concurrent clean-up, which
  // could at worst make this replacement fail; a lock that another process holds already
  // means such a clean-up is at work on this very file.
  if (::flock(Fd(replacement->file), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  if (!exists) return GiveNewFileMode(replacement->file, NewFileMode());
  if (CopyOwnerAttributesAndMode(found.file, replacement->file, found.st, walk.dir.file)) {
    return true;
  }
  replacement->file.Close();
  ::unlinkat(Fd(*walk.dir.file), staging.c_str(), 0);
  replacement->staging.clear();
  facts.staging_differs = true;
  return BeginInPlace(walk, std::move(found.file), found.writable, found.st, facts, read_as,
                      replacement);
}

}  // namespace

Progress BeginReplacement(const std::string& path, const std::string& content,
                          const std::optional<FileStamp>& read_as, Replacement* replacement,
                          File opened) {
  return Begin(path, content, read_as, replacement, std::move(opened)) ? Progress::kDone
                                                                       : Progress::kFailed;
}

Written EndReplacementWrite(Replacement* replacement) {
  if (!replacement->staging.empty()) {
    return replacement->file.Close() ? Written::kDone : Written::kFailed;
  }
  // In place, the content kept its length: cutting the file there would also cut whatever
  // another program appended meanwhile, which now stands after the new content (Written tells
  // what a change of length means); one that another program replaced
  // meanwhile is that program's, as what was written is no longer there under its name.
  ForgetStatus(Fd(replacement->file));
  // The name, looked at, tells both: where it still leads to the file written, its status is
  // that file's.
  struct stat named {};
  if (::fstatat(Fd(*replacement->system.directory), BaseName(replacement->target).c_str(), &named,
                AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Written::kChanged : Written::kFailed;
  }
  if (named.st_dev != replacement->device || named.st_ino != replacement->index) {
    return Written::kChanged;
  }
  if (static_cast<std::uint64_t>(named.st_size) < replacement->size) return Written::kFailed;
  if (static_cast<std::uint64_t>(named.st_size) > replacement->size) return Written::kChanged;
  return replacement->file.Close() ? Written::kDone : Written::kFailed;
}

}  // namespace datafix::platform
