// The steps that put a temporary file in its target's place (commit_steps.h), each in the
// directory that holds both, whatever becomes of its path meanwhile.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/commit_steps.h"
#include "platform/content_hash.h"
#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace datafix::platform::detail {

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
         StampFrom(st) == read_as && HoldsContent(file, read_as.size, *read_as.content);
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

bool AddRenameToFlush(const Replacement& replacement, FlushSet* set) {
  return AddDirectoryToFlush(replacement.system.directory, set);
}

bool TargetStillAsRead(const Replacement& replacement) {
  return StillAsRead(Fd(*replacement.system.directory), BaseName(replacement.target),
                     *replacement.read_as);
}

bool TargetMissing(const Replacement& replacement) {
  struct stat st {};
  return ::fstatat(Fd(*replacement.system.directory), BaseName(replacement.target).c_str(), &st,
                   AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT;
}

Progress RenameStaging(const Replacement& replacement, const std::string& from,
                       const std::string& to, RenameTo how) {
  const int dir = Fd(*replacement.system.directory);
  const std::string from_name = BaseName(from);
  const std::string to_name = BaseName(to);
  const bool renamed = how == RenameTo::kFreeTarget
                           ? RenameNoReplace(dir, from_name, to_name)
                           : ::renameat(dir, from_name.c_str(), dir, to_name.c_str()) == 0;
  return renamed ? Progress::kDone : Progress::kFailed;
}

Progress RemoveStagingFile(const Replacement& replacement) {
  const std::shared_ptr<const File>& dir = replacement.system.directory;
  if (dir && dir->IsOpen() && ::unlinkat(Fd(*dir), BaseName(replacement.staging).c_str(), 0) != 0 &&
      errno != ENOENT) {
    return Progress::kFailed;
  }
  return Progress::kDone;
}

}  // namespace datafix::platform::detail
