// Making what was written to many files durable at once.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace datafix::platform {

using detail::Fd;
using detail::KnownStatus;
using detail::StatusKnown;

namespace {

// Whether syncfs reports the write errors it meets: Linux does so from 5.8 on. Before, it
// returned success whatever happened, and only fsync tells.
bool SyncfsReportsErrors() {
  static const bool reports = [] {
    utsname system;
    if (::uname(&system) != 0) return false;
    char* end = nullptr;
    const long major = std::strtol(system.release, &end, 10);
    if (end == system.release || *end != '.') return false;
    const long minor = std::strtol(end + 1, nullptr, 10);
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

// Adds `fd` to `set`, through a duplicate of its own: on the file system `file_system`, whose
// syncfs is known to reach the disk, only once (or every time where syncfs cannot report
// errors); elsewhere every file, for an fsync of each. The descriptor `opened`, when open, is
// such a duplicate already, and is taken.
bool Keep(int fd, std::uint64_t file_system, FlushSet* set, File opened = File()) {
  const auto has = [file_system](const std::vector<std::uint64_t>& list) {
    return std::find(list.begin(), list.end(), file_system) != list.end();
  };
  const bool each = has(set->system.each_file_systems) ||
                    (!has(set->system.file_systems) && detail::FileSystemOf(fd).behind_fuse);
  if (each) {
    if (!has(set->system.each_file_systems)) set->system.each_file_systems.push_back(file_system);
  } else if (has(set->system.file_systems) && SyncfsReportsErrors()) {
    return true;
  }
  // A duplicate shares the file's record of errors, taken when it was opened: syncfs
  // through it reports every error on the file system since then, so for this file and
  // every one added after it.
  File copy = opened.IsOpen() ? std::move(opened) : File(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.IsOpen()) return false;
  if (each) {
    set->system.each.push_back(std::move(copy));
  } else {
    set->kept.push_back(std::move(copy));
    set->system.file_systems.push_back(file_system);
  }
  return true;
}

}  // namespace

bool AddToFlush(const File& file, FlushSet* set) {
  struct stat st {};
  if (const KnownStatus* known = StatusKnown(Fd(file)); known != nullptr) {
    st = known->st;
  } else if (::fstat(Fd(file), &st) != 0) {
    return false;
  }
  if (!Keep(Fd(file), st.st_dev, set)) return false;
  ++set->count;
  return true;
}

namespace detail {

bool AddDirectoryToFlush(const std::shared_ptr<const File>& directory, FlushSet* set) {
  if (std::find(set->system.directories.begin(), set->system.directories.end(), directory) !=
      set->system.directories.end()) {
    return true;
  }
  // A descriptor opened with O_PATH can be neither synced nor fsynced.
  File opened(::openat(Fd(*directory), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!opened.IsOpen() || ::fstat(Fd(opened), &st) != 0) return false;
  // Read before `opened` is handed over.
  const int fd = Fd(opened);
  if (!Keep(fd, st.st_dev, set, std::move(opened))) return false;
  set->system.directories.push_back(directory);
  ++set->count;
  return true;
}

}  // namespace detail

bool FlushAll(FlushSet* set) {
  // One file goes alone: syncfs would also write out whatever else waits on its file system.
  const bool one_by_one = set->count <= 1 || !SyncfsReportsErrors();
  bool flushed = true;
  for (const File& file : set->kept) {
    if ((one_by_one ? ::fsync(Fd(file)) : ::syncfs(Fd(file))) != 0) flushed = false;
  }
  for (const File& file : set->system.each) {
    if (::fsync(Fd(file)) != 0) flushed = false;
  }
  // Closing a copy of a written file may report a write error of its own; closing a directory
  // tells nothing of the renames in it, which its flush covered.
  if (set->system.directories.empty()) {
    for (File& file : set->kept) flushed = file.Close() && flushed;
    for (File& file : set->system.each) flushed = file.Close() && flushed;
  }
  set->kept.clear();
  set->system.file_systems.clear();
  set->system.each.clear();
  set->system.each_file_systems.clear();
  set->system.directories.clear();
  set->count = 0;
  return flushed;
}

}  // namespace datafix::platform
