// Putting new content in a file's place: through a temporary file and a rename, or in place
// for a file with several hard links.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/content_hash.h"
#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/staging_name.h"

namespace datafix::platform {

using detail::AddDirectoryToFlush;
using detail::BaseName;
using detail::CopyOwnerAttributesAndMode;
using detail::CreateStaging;
using detail::Fd;
using detail::FileSystemOfDirectory;
using detail::FollowPath;
using detail::ForgetStatus;
using detail::GiveNewFileMode;
using detail::HoldsContent;
using detail::Join;
using detail::KnownStatus;
using detail::OpenFound;
using detail::Outcome;
using detail::RecentWalk;
using detail::RenameNoReplace;
using detail::SeesEveryAttribute;
using detail::StampFrom;
using detail::StatusKnown;
using detail::Walk;

namespace {

// Whether `name` in the directory `dir` (not following a link) is still what `read_as` says:
// its stamp and, where times are too coarse to tell a save, its content.
bool StillAsRead(int dir, const std::string& name, const FileStamp& read_as) {
  struct stat st {};
  if (!read_as.coarse || !read_as.content) {
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT && !read_as.exists;
    }
    return S_ISREG(st.st_mode) && StampFrom(st) == read_as;
  }
  const File file(
      ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  return file.IsOpen() && ::fstat(Fd(file), &st) == 0 && S_ISREG(st.st_mode) &&
         StampFrom(st) == read_as && HoldsContent(Fd(file), read_as.size, *read_as.content);
}

// Makes `replacement` write `content` in place into the file that `walk` found, whose status
// was `original` at the read: only where `content` is as long as the file, so that every state
// on the way is, byte by byte, its old or its new content, and only while the file is still as
// read. `existing` is that file, open for writing already where `writable`.
bool BeginInPlace(const Walk& walk, File existing, bool writable, const struct stat& original,
                  const std::string& content, const std::optional<FileStamp>& read_as,
                  Replacement* replacement) {
  if (static_cast<std::uint64_t>(original.st_size) != content.size()) return false;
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
  // them, and always its capabilities: such a file is left as it is.
  if ((now.st_mode & (S_ISUID | S_ISGID)) != 0 ||
      ::fgetxattr(Fd(file), "security.capability", nullptr, 0) >= 0) {
    return false;
  }
  replacement->device = now.st_dev;
  replacement->index = now.st_ino;
  replacement->size = static_cast<std::uint64_t>(now.st_size);
  replacement->may_drop_writes = FileSystemOfDirectory(walk.dir.file).fuse;
  replacement->file = std::move(file);
  return true;
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

namespace detail {

bool HoldsContent(int fd, std::uint64_t size, std::uint64_t content) {
  ContentHash hash(size);
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)) + 1);
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) break;
    hash.Add(buffer.data(), static_cast<std::size_t>(count));
    done += static_cast<std::uint64_t>(count);
    if (done > size) return false;
  }
  return done == size && hash.Value() == content;
}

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

namespace {

// BeginReplacement, where nothing is refused only for a moment: no program holds a file here.
bool Begin(const std::string& path, const std::string& content,
           const std::optional<FileStamp>& read_as, Replacement* replacement, File opened) {
  // A link stays as it is and the file it leads to gets the new content; a link that leads
  // nowhere is left alone rather than replaced by a file.
  Walk walk = RecentWalk(path);
  File existing;
  struct stat original {};
  // The file as it was read: what was known of it then is what it still is, unless it was
  // written since, which the checks before each write tell.
  bool writable = false;
  if (const KnownStatus* known = StatusKnown(Fd(opened));
      known != nullptr && known->stamp && walk.outcome == Outcome::kFound &&
      known->st.st_dev == walk.st.st_dev && known->st.st_ino == walk.st.st_ino) {
    original = known->st;
    existing = std::move(opened);
  } else {
    opened.Close();
    while (!existing.IsOpen()) {
      // Opening for writing is the one check that covers every reason a file may not be
      // written. It must come first: a rename would replace even a read-only file.
      if (walk.outcome == Outcome::kFound) existing = OpenFound(walk, O_WRONLY, &original);
      if (existing.IsOpen() || !walk.reused) break;
      walk = FollowPath(path, true);
    }
    writable = existing.IsOpen();
  }
  const bool exists = walk.outcome == Outcome::kFound;
  if (!exists && (walk.outcome != Outcome::kMissing || !walk.dir.file || walk.links > 0))
    return false;
  // A file that came or went since the read is another program's now.
  if (read_as && read_as->exists != exists) return false;
  replacement->read_as = read_as;
  replacement->directory = walk.dir.file;
  replacement->target = Join(walk.dir.path, walk.name);
  const detail::FileSystemTraits file_system = FileSystemOfDirectory(walk.dir.file);
  if (exists) {
    if (!existing.IsOpen() || (read_as && StampFrom(original) != *read_as)) return false;
    const bool same_length = static_cast<std::uint64_t>(original.st_size) == content.size();
    // A file with several names is written in place, so that all of them keep one content.
    // So is one whose every attribute this process cannot see (trusted.* is hidden from it), as
    // a new file would silently lose those it does not know of; where the length changes, that
    // loss is the lesser harm than leaving the file. And so is one whose temporary file could
    // not tell a later run which file it is for, where a rename may lose the target: it would
    // then be lost for good.
    const bool unrecoverable =
        file_system.rename_may_lose_target && !StagingNameHoldsTarget(walk.name);
    if (original.st_nlink > 1 || (same_length && (!SeesEveryAttribute() || unrecoverable))) {
      return BeginInPlace(walk, std::move(existing), writable, original, content, read_as,
                          replacement);
    }
    if (unrecoverable) return false;
    // The file was opened for reading only: this asks the system the question an open for
    // writing would, without opening it so.
    if (!writable && ::faccessat(Fd(*walk.dir.file), walk.name.c_str(), W_OK,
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
  if (CopyOwnerAttributesAndMode(existing, replacement->file, original, walk.dir.file)) return true;
  // The new file would not be what the file is (another owner or group, flags or attributes
  // missing): written in place, the file keeps all of that, or it is left as it is.
  replacement->file.Close();
  ::unlinkat(Fd(*walk.dir.file), staging.c_str(), 0);
  replacement->staging.clear();
  return BeginInPlace(walk, std::move(existing), writable, original, content, read_as, replacement);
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
  if (::fstatat(Fd(*replacement->directory), BaseName(replacement->target).c_str(), &named,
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
  std::string from = staging;
  if (replacement->rename_may_lose_target) {
    // The content is on disk (the caller's FlushAll): the new name says so, to a later run
    // that finds the file where the rename below lost its target. Made after the check, so
    // that only the moment between the two renames could pass a target removed on purpose
    // for a lost one.
    from = CompleteStagingName(staging);
    if (::renameat(dir, staging.c_str(), dir, from.c_str()) != 0) return Progress::kFailed;
    replacement->staging.replace(replacement->staging.size() - staging.size(), staging.size(),
                                 from);
  }
  const bool moved = read_as && !read_as->exists
                         ? RenameNoReplace(dir, from, target)
                         : ::renameat(dir, from.c_str(), dir, target.c_str()) == 0;
  if (!moved) {
    // Where the rename may have removed the target before it failed, the complete file may be
    // its only copy: it stays, for the next run to put in its place.
    struct stat st {};
    if (replacement->rename_may_lose_target && (!read_as || read_as->exists) &&
        ::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      replacement->staging.clear();
    }
    return Progress::kFailed;
  }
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
