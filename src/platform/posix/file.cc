// An open file: opening one for reading, reading, writing, and its stamp.

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace datafix::platform {

using detail::Fd;
using detail::FileSystemOfDevice;
using detail::FollowPath;
using detail::ForgetStatus;
using detail::KnownStatus;
using detail::OpenFound;
using detail::Outcome;
using detail::RecentWalk;
using detail::StampFrom;
using detail::StatusKnown;
using detail::Walk;

namespace {

// Linux writes at most about 2 GiB per call; smaller pieces keep every call well inside.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// Writes `size` bytes from `data` at the file position, moving it past them; false on any
// error.
bool WriteHere(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(fd, data, std::min(size, kMaxPiece));
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

namespace detail {

namespace {

KnownStatus& Known() {
  static KnownStatus known;
  return known;
}

}  // namespace

void RememberStatus(int fd, const struct stat& st, bool stamp, bool writable) {
  Known() = KnownStatus{fd, st, stamp, writable};
}

const KnownStatus* StatusKnown(int fd) {
  const KnownStatus& known = Known();
  return known.fd == fd && fd >= 0 ? &known : nullptr;
}

void ForgetStatus(int fd) {
  if (Known().fd == fd) Known() = KnownStatus();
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

}  // namespace detail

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
  ForgetStatus(static_cast<int>(handle_));
  // Linux releases the descriptor even when close fails, so it is never retried.
  const int result = ::close(static_cast<int>(handle_));
  handle_ = kNone;
  return result == 0;
}

namespace {}  // namespace

File OpenForReading(const std::string& path) {
  // Never for writing as well, though a file read is often written next: an open for writing
  // copies a file up out of an overlay's lower layer, wakes whoever watches for files closed
  // after writing, breaks read leases, and a FUSE driver may drop a write made through an open
  // that has read.
  bool settled = false;
  File direct = detail::OpenDirectly(path, &settled);
  if (direct.IsOpen() || settled) return direct;
  Walk walk = RecentWalk(path);
  for (;;) {
    if (walk.outcome != Outcome::kFound || !S_ISREG(walk.st.st_mode)) return {};
    struct stat st {};
    File file = OpenFound(walk, O_RDONLY, &st);
    if (file.IsOpen() || !walk.reused) return file;
    walk = FollowPath(path, true);
  }
}

bool StampOf(const File& file, FileStamp* stamp) {
  struct stat st {};
  if (const KnownStatus* known = StatusKnown(Fd(file)); known != nullptr && known->stamp) {
    st = known->st;
  } else if (::fstat(Fd(file), &st) != 0) {
    return false;
  }
  *stamp = StampFrom(st);
  stamp->coarse = FileSystemOfDevice(Fd(file), st.st_dev).coarse_times;
  return true;
}

std::int64_t ReadSome(const File& file, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(Fd(file), buffer, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

bool WriteAll(const File& file, const std::string& text) {
  ForgetStatus(Fd(file));
  return WriteHere(Fd(file), text.data(), text.size());
}

bool WriteAt(const File& file, std::uint64_t offset, const char* data, std::size_t size) {
  ForgetStatus(Fd(file));
  while (size > 0) {
    const ssize_t count =
        ::pwrite(Fd(file), data, std::min(size, kMaxPiece), static_cast<off_t>(offset));
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 0) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
    offset += static_cast<std::uint64_t>(count);
  }
  return true;
}

std::optional<std::uint64_t> SizeOf(const File& file) {
  struct stat st {};
  if (::fstat(Fd(file), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace datafix::platform
