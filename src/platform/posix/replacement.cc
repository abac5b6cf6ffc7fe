// Putting new content in a file's place: through a temporary file and a rename, or in place
// for a file with several hard links.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace datafix::platform {

using detail::AddDirectoryToFlush;
using detail::BaseName;
using detail::CopyOwnerAttributesAndMode;
using detail::CreateStaging;
using detail::Fd;
using detail::FollowPath;
using detail::ForgetStatus;
using detail::GiveNewFileMode;
using detail::Join;
using detail::KnownStatus;
using detail::OpenFound;
using detail::Outcome;
using detail::RecentWalk;
using detail::RenameNoReplace;
using detail::StampFrom;
using detail::StatusKnown;
using detail::Walk;

namespace {

// Whether `name` in the directory `dir` (not following a link) is still what `read_as` says.
bool StillAsRead(int dir, const std::string& name, const FileStamp& read_as) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT && !read_as.exists;
  }
  return S_ISREG(st.st_mode) && StampFrom(st) == read_as;
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

namespace detail {

bool RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot refuse to replace in a rename: a new hard link can only be made
  // where no name is.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
    ::unlinkat(dir, from.c_str(), 0);
    return true;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return false;
  // Neither: only a look just before the rename can tell that the name is free.
  struct stat st {};
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  if (errno != ENOENT) return false;
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

}  // namespace detail

Replacement::~Replacement() {
  if (staging.empty()) return;
  file.Close();
  if (directory && directory->IsOpen()) ::unlinkat(Fd(*directory), BaseName(staging).c_str(), 0);
}

bool BeginReplacement(const std::string& path, const std::string& content,
                      const std::optional<FileStamp>& read_as, Replacement* replacement,
                      File opened) {
  // A link stays as it is and the file it leads to gets the new content; a link that leads
  // nowhere is left alone rather than replaced by a file.
  Walk walk = RecentWalk(path);
  File existing;
  struct stat original {};
  // The file as it was read, open for writing too: the open was the check that it may be
  // written, and what was known of it then is what it still is, unless it was written since.
  if (const KnownStatus* known = StatusKnown(Fd(opened));
      known != nullptr && known->stamp && known->writable && walk.outcome == Outcome::kFound &&
      known->st.st_dev == walk.st.st_dev && known->st.st_ino == walk.st.st_ino) {
    original = known->st;
    existing = std::move(opened);
  } else {
    opened.Close();
  }
  while (!existing.IsOpen()) {
    // Opening for writing is the one check that covers every reason a file may not be
    // written. It must come first: a rename would replace even a read-only file.
    if (walk.outcome == Outcome::kFound) existing = OpenFound(walk, O_WRONLY, &original);
    if (existing.IsOpen() || !walk.reused) break;
    walk = FollowPath(path, true);
  }
  const bool exists = walk.outcome == Outcome::kFound;
  if (!exists && (walk.outcome != Outcome::kMissing || !walk.dir.file || walk.links > 0))
    return false;
  // A file that came or went since the read is another program's now.
  if (read_as && read_as->exists != exists) return false;
  replacement->read_as = read_as;
  replacement->directory = walk.dir.file;
  replacement->target = Join(walk.dir.path, walk.name);
  if (exists) {
    if (!existing.IsOpen() || (read_as && StampFrom(original) != *read_as)) return false;
    if (original.st_nlink > 1) {
      // In place, a text of another length would pass through states that are neither
      // its old content nor its new one.
      if (static_cast<std::uint64_t>(original.st_size) != content.size()) return false;
      // Nothing checks the file again before it is written: it must be as read now, not
      // just when it was opened.
      struct stat now {};
      if (::fstat(Fd(existing), &now) != 0 || (read_as && StampFrom(now) != *read_as)) {
        return false;
      }
      // A file that was read is open at its end.
      if (::lseek(Fd(existing), 0, SEEK_SET) != 0) return false;
      replacement->file = std::move(existing);
      return true;
    }
  }

  std::string staging;
  File file = CreateStaging(*walk.dir.file, walk.name, content, &staging);
  if (!file.IsOpen()) return false;
  replacement->file = std::move(file);
  replacement->staging = Join(walk.dir.path, staging);
  // A file system without flock only costs the guard against a concurrent clean-up, which
  // could at worst make this replacement fail; a lock that another process holds already
  // means such a clean-up is at work on this very file.
  if (::flock(Fd(replacement->file), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  if (exists) {
    return CopyOwnerAttributesAndMode(existing, replacement->file, original, walk.dir.file);
  }
  return GiveNewFileMode(replacement->file, NewFileMode());
}

bool EndReplacementWrite(Replacement* replacement) {
  if (replacement->staging.empty()) {
    // In place: the new content may be shorter than the old.
    const int fd = Fd(replacement->file);
    ForgetStatus(fd);
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd, end) != 0) return false;
  }
  return replacement->file.Close();
}

Progress CommitReplacement(Replacement* replacement) {
  // Written in place, the file already holds its new content.
  if (replacement->staging.empty()) return Progress::kDone;
  const int dir = Fd(*replacement->directory);
  const std::string target = BaseName(replacement->target);
  const std::string staging = BaseName(replacement->staging);
  if (replacement->renames != nullptr &&
      !AddDirectoryToFlush(replacement->directory, replacement->renames)) {
    return Progress::kFailed;
  }
  const std::optional<FileStamp>& read_as = replacement->read_as;
  if (read_as && !StillAsRead(dir, target, *read_as)) return Progress::kFailed;
  const bool moved = read_as && !read_as->exists
                         ? RenameNoReplace(dir, staging, target)
                         : ::renameat(dir, staging.c_str(), dir, target.c_str()) == 0;
  if (!moved) return Progress::kFailed;
  replacement->staging.clear();
  return Progress::kDone;
}

Progress DropReplacement(Replacement* replacement) {
  if (replacement->staging.empty()) return Progress::kDone;
  replacement->file.Close();
  if (replacement->directory && replacement->directory->IsOpen() &&
      ::unlinkat(Fd(*replacement->directory), BaseName(replacement->staging).c_str(), 0) != 0 &&
      errno != ENOENT) {
    return Progress::kFailed;
  }
  replacement->staging.clear();
  return Progress::kDone;
}

}  // namespace datafix::platform
