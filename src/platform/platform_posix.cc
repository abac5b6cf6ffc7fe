#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/platform.h"

namespace datafix::platform {

const char kPathSeparator[] = "/";

namespace {

// The name every temporary file starts and ends with: hidden, so listings skip it, and
// never a match for a pattern like "*.ini". Six random characters stand between them.
constexpr char kStagingPrefix[] = ".datafix-";
constexpr char kStagingSuffix[] = ".tmp";

int Fd(const File& file) { return static_cast<int>(file.handle()); }

std::string DirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Opens `path` only if it is a regular file, filling `st`. O_NONBLOCK keeps a FIFO or
// device from blocking the open; it is cleared again once the file is known to be regular.
File OpenRegular(const std::string& path, int flags, struct stat* st) {
  File file(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.IsOpen()) return file;
  if (::fstat(Fd(file), st) != 0 || !S_ISREG(st->st_mode)) return {};
  const int status = ::fcntl(Fd(file), F_GETFL);
  if (status == -1 || ::fcntl(Fd(file), F_SETFL, status & ~O_NONBLOCK) == -1) return {};
  return file;
}

// Gives the staging file the owner, group and permission bits of the file it replaces.
// Owner and group are best effort (only root may give a file away); the permission bits
// are set last because a change of owner clears the set-user-ID bit.
bool CopyOwnerAndMode(const File& staging, const struct stat& original) {
  if (::fchown(Fd(staging), original.st_uid, original.st_gid) != 0) {
    (void)::fchown(Fd(staging), static_cast<uid_t>(-1), original.st_gid);
  }
  return ::fchmod(Fd(staging), original.st_mode & 07777) == 0;
}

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

FileStamp StampFrom(const struct stat& st) {
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.index = st.st_ino;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  constexpr std::int64_t kNanoseconds = 1000000000;
  stamp.modified = std::int64_t{st.st_mtim.tv_sec} * kNanoseconds + st.st_mtim.tv_nsec;
  stamp.changed = std::int64_t{st.st_ctim.tv_sec} * kNanoseconds + st.st_ctim.tv_nsec;
  return stamp;
}

// Whether the file at `path` (not following a final link) is still what `read_as` says.
bool StillAsRead(const std::string& path, const FileStamp& read_as) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT && !read_as.exists;
  return S_ISREG(st.st_mode) && StampFrom(st) == read_as;
}

// Moves `from` to `to` only if nothing is at `to`; false, leaving both as they were,
// otherwise or on any error.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot refuse to replace in a rename: a new hard link can only be made
  // where no name is.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Writes `size` bytes from `data` at `offset` without moving the file position; false on
// any error.
bool WriteAt(int fd, const char* data, std::size_t size, off_t offset) {
  // Linux writes at most about 2 GiB per call; smaller pieces keep every call well inside.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  while (size > 0) {
    const ssize_t count = ::pwrite(fd, data, std::min(size, kMaxPiece), offset);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += count;
    size -= static_cast<std::size_t>(count);
    offset += count;
  }
  return true;
}

}  // namespace

std::string ProgramDir() {
  // The kernel's own record of the executable: links are resolved, and neither argv[0]
  // nor the working directory plays a part.
  std::string path(PATH_MAX, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return {};
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      break;
    }
    path.resize(path.size() * 2);
  }
  if (path.empty() || path[0] != '/') return {};
  return DirName(path);
}

Listing ListFiles(const std::string& dir, const std::string& pattern) {
  Listing listing;
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) {
    // Nothing there, or not a directory: there are no such files to list.
    listing.complete = errno == ENOENT || errno == ENOTDIR;
    return listing;
  }
  const int dir_fd = ::dirfd(stream.get());
  for (;;) {
    // readdir gives NULL at the end and on an error alike; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      listing.complete = errno == 0;
      return listing;
    }
    const char* name = entry->d_name;
    // No hidden attribute here: a leading dot hides a file by convention.
    if (name[0] == '.') continue;
    if (::fnmatch(pattern.c_str(), name, FNM_CASEFOLD) != 0) continue;
    if (entry->d_type != DT_REG) {
      struct stat st;
      if (::fstatat(dir_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    listing.names.emplace_back(name);
  }
}

std::optional<std::string> VirtualStoreDir(const std::string& /*program_dir*/) {
  // Only Windows keeps per-user copies of an application's files.
  return std::nullopt;
}

void RemoveAbandonedStaging(const std::string& dir) {
  // The writer of a temporary file holds an exclusive flock on it while it writes it, and the
  // kernel drops the lock however the writer's process ends: a lock that can be taken marks
  // a file that nobody is still writing. Where the file system has no flock, nothing is
  // removed. A file that another run has written and closed but not yet renamed (it waits
  // for its batch's flush) may be removed; that costs no data: that run's rename then fails
  // and leaves its target with the old content.
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), ::closedir);
  if (!stream) return;
  const int dir_fd = ::dirfd(stream.get());
  const std::string pattern = std::string(kStagingPrefix) + "??????" + kStagingSuffix;
  while (const dirent* entry = ::readdir(stream.get())) {
    const char* name = entry->d_name;
    if (::fnmatch(pattern.c_str(), name, 0) != 0) continue;
    const File file(
        ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened;
    if (!file.IsOpen() || ::fstat(Fd(file), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (::flock(Fd(file), LOCK_EX | LOCK_NB) != 0) continue;
    // The name must still be the file that was found abandoned.
    struct stat named;
    if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      continue;
    }
    ::unlinkat(dir_fd, name, 0);
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<FileStamp> RegularFileStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp();
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return StampFrom(st);
}

void AdviseLargeBuffer(char* data, std::size_t size) {
  // Transparent huge pages: one page fault per 2 MiB instead of one per 4 KiB. Only a large
  // buffer, which has its own mapping, spans whole huge pages; advising a small one would
  // just split the heap's mapping. madvise takes whole pages, so the range is narrowed.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (size < 4 * kHugePage) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t skip = (page - reinterpret_cast<std::uintptr_t>(data) % page) % page;
  char* const begin = data + skip;
  ::madvise(begin, (size - skip) / page * page, MADV_HUGEPAGE);
}

bool File::Close() {
  if (!IsOpen()) return true;
  // Linux releases the descriptor even when close fails, so it is never retried.
  const int result = ::close(static_cast<int>(handle_));
  handle_ = kNone;
  return result == 0;
}

File OpenForReading(const std::string& path) {
  struct stat st;
  return OpenRegular(path, O_RDONLY, &st);
}

bool StampOf(const File& file, FileStamp* stamp) {
  struct stat st;
  if (::fstat(Fd(file), &st) != 0) return false;
  *stamp = StampFrom(st);
  return true;
}

std::int64_t ReadSome(const File& file, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(Fd(file), buffer, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

bool WriteAll(const File& file, const std::string& text) {
  const int fd = Fd(file);
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  return start >= 0 && WriteAt(fd, text.data(), text.size(), start) &&
         ::lseek(fd, start + static_cast<off_t>(text.size()), SEEK_SET) >= 0;
}

Replacement::~Replacement() {
  if (staging.empty()) return;
  file.Close();
  ::unlink(staging.c_str());
}

bool BeginReplacement(const std::string& path, std::uint64_t size,
                      const std::optional<FileStamp>& read_as, Replacement* replacement) {
  std::string target = path;
  struct stat original;
  const bool exists = ::lstat(path.c_str(), &original) == 0;
  if (!exists && errno != ENOENT) return false;
  // A file that came or went since the read is another program's now.
  if (read_as && read_as->exists != exists) return false;
  replacement->read_as = read_as;
  if (exists) {
    if (S_ISLNK(original.st_mode)) {
      // The link stays as it is; the file it leads to gets the new content.
      const std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), ::free);
      if (!real) return false;
      target = real.get();
    }
    // Opening for writing is the one check that covers every reason a file may not be
    // written. It must come first: a rename would replace even a read-only file.
    File existing = OpenRegular(target, O_WRONLY, &original);
    if (!existing.IsOpen() || (read_as && StampFrom(original) != *read_as)) return false;
    if (original.st_nlink > 1) {
      // In place, a text of another length would pass through states that are neither
      // its old content nor its new one.
      if (static_cast<std::uint64_t>(original.st_size) != size) return false;
      replacement->file = std::move(existing);
      replacement->target = std::move(target);
      return true;
    }
  }

  std::string staging = DirName(target) + "/" + kStagingPrefix + "XXXXXX" + kStagingSuffix;
  File file(::mkostemps(staging.data(), sizeof kStagingSuffix - 1, O_CLOEXEC));
  if (!file.IsOpen()) return false;
  replacement->file = std::move(file);
  replacement->staging = std::move(staging);
  replacement->target = std::move(target);
  // A file system without flock only costs the guard against a concurrent clean-up, which
  // could at worst make this replacement fail; a lock that another process holds already
  // means such a clean-up is at work on this very file.
  if (::flock(Fd(replacement->file), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  if (exists) return CopyOwnerAndMode(replacement->file, original);
  return ::fchmod(Fd(replacement->file), NewFileMode()) == 0;
}

bool EndReplacementWrite(Replacement* replacement) {
  if (replacement->staging.empty()) {
    // In place: the new content may be shorter than the old.
    const int fd = Fd(replacement->file);
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd, end) != 0) return false;
  }
  return replacement->file.Close();
}

bool CommitReplacement(Replacement* replacement) {
  // Written in place, the file already holds its new content.
  if (replacement->staging.empty()) return true;
  const std::optional<FileStamp>& read_as = replacement->read_as;
  if (read_as && !StillAsRead(replacement->target, *read_as)) return false;
  const bool moved = read_as && !read_as->exists
                         ? RenameNoReplace(replacement->staging, replacement->target)
                         : ::rename(replacement->staging.c_str(), replacement->target.c_str()) == 0;
  if (!moved) return false;
  replacement->staging.clear();
  return true;
}

bool AddToFlush(const File& file, FlushSet* set) {
  struct stat st;
  if (::fstat(Fd(file), &st) != 0) return false;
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

bool FlushAll(FlushSet* set) {
  // One file goes alone: syncfs would also write out whatever else waits on its file system.
  const bool one_by_one = set->count <= 1 || !SyncfsReportsErrors();
  bool flushed = true;
  for (const File& file : set->kept) {
    if ((one_by_one ? ::fsync(Fd(file)) : ::syncfs(Fd(file))) != 0) flushed = false;
  }
  set->kept.clear();
  set->file_systems.clear();
  set->count = 0;
  return flushed;
}

}  // namespace datafix::platform
