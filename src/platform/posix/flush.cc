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

}  // namespace

bool AddToFlush(const File& file, FlushSet* set) {
  struct stat st {};
  if (const KnownStatus* known = StatusKnown(Fd(file)); known != nullptr) {
    st = known->st;
  } else if (::fstat(Fd(file), &st) != 0) {
    return false;
  }
  const std::uint64_t file_system = st.st_dev;
  const bool known = std::find(set->file_systems.begin(), set->file_systems.end(), file_system) !=
                     set->file_systems.end();
  if (!known || !SyncfsReportsErrors()) {
    // A duplicate shares the file's record of errors, taken when it was opened: syncfs
    // through it reports every error on the file system since then, so for this file and
    // every one added after it.
    File copy(::fcntl(Fd(file), F_DUPFD_CLOEXEC, 0));
    if (!copy.IsOpen()) return false;
    set->kept.push_back(std::move(copy));
    set->file_systems.push_back(file_system);
  }
  ++set->count;
  return true;
}

namespace detail {

bool AddDirectoryToFlush(const std::shared_ptr<const File>& directory, FlushSet* set) {
  if (std::find(set->directories.begin(), set->directories.end(), directory) !=
      set->directories.end()) {
    return true;
  }
  // A descriptor opened with O_PATH can be neither synced nor fsynced.
  File opened(::openat(Fd(*directory), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!opened.IsOpen() || ::fstat(Fd(opened), &st) != 0) return false;
  const std::uint64_t file_system = st.st_dev;
  const bool known = std::find(set->file_systems.begin(), set->file_systems.end(), file_system) !=
                     set->file_systems.end();
  if (!known || !SyncfsReportsErrors()) {
    set->kept.push_back(std::move(opened));
    set->file_systems.push_back(file_system);
  }
  set->directories.push_back(directory);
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
  set->kept.clear();
  set->file_systems.clear();
  set->directories.clear();
  set->count = 0;
  return flushed;
}

}  // namespace datafix::platform
