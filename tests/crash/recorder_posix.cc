// A disk that remembers what reached it: a FUSE file system holding one file, `disk`, whose
// content is the image file given, and which appends to a log, in the order received, every
// write to it (offset and bytes) and every fsync of it. A loop device on `disk` carries a real
// file system; the loop driver turns that file system's cache flushes into fsyncs of `disk`, so
// each fsync in the log is a point before which every logged write was on the disk for good.
// A second file, `mark`, adds whatever is written to it to the log as a note, so that a test
// can place the moments of its own run among the disk's writes.
//
//   block_recorder IMAGE LOG MOUNTPOINT
//
// It stays in the foreground, serves one request at a time (so that the log's order is the
// order of completion) and ends once MOUNTPOINT is unmounted. The log's records, each starting
// with one letter, integers in this machine's byte order:
//   'W' u64 offset, u64 size, the bytes     a write
//   'F'                                     an fsync (or fdatasync)
//   'M' u64 size, the text                  a note written to `mark`
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Recorder {
  int image = -1;
  FILE* log = nullptr;
  std::uint64_t size = 0;
};

Recorder recorder;

constexpr const char* kDisk = "/disk";
constexpr const char* kMark = "/mark";

// Appends one record; the log is flushed to its file at once, so that it is whole whenever the
// test reads it after unmounting, however this program then ends.
void Record(char kind, const std::vector<std::uint64_t>& numbers, const char* bytes,
            std::size_t size) {
  bool logged = std::fputc(kind, recorder.log) != EOF;
  for (std::uint64_t number : numbers) {
    logged = logged && std::fwrite(&number, sizeof number, 1, recorder.log) == 1;
  }
  if (size > 0) logged = logged && std::fwrite(bytes, 1, size, recorder.log) == size;
  // A log that misses a record would make states the disk never held: better no log at all.
  if (!logged || std::fflush(recorder.log) != 0) std::abort();
}

int GetAttributes(const char* path, struct stat* st, fuse_file_info* /*info*/) {
  *st = {};
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (std::strcmp(path, kDisk) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(recorder.size);
  } else if (std::strcmp(path, kMark) == 0) {
    st->st_mode = S_IFREG | 0200;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int Open(const char* path, fuse_file_info* info) {
  if (std::strcmp(path, kDisk) != 0 && std::strcmp(path, kMark) != 0) return -ENOENT;
  // Each note arrives whole, as one write.
  info->direct_io = std::strcmp(path, kMark) == 0;
  return 0;
}

int Truncate(const char* path, off_t size, fuse_file_info* /*info*/) {
  // Opening `mark` for writing truncates it; the disk keeps its size.
  if (std::strcmp(path, kMark) == 0) return 0;
  return static_cast<std::uint64_t>(size) == recorder.size ? 0 : -EPERM;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* /*info*/) {
  if (std::strcmp(path, kDisk) != 0) return -EINVAL;
  if (static_cast<std::uint64_t>(offset) >= recorder.size) return 0;
  if (size > recorder.size - static_cast<std::uint64_t>(offset)) {
    size = static_cast<size_t>(recorder.size - static_cast<std::uint64_t>(offset));
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count =
        ::pread(recorder.image, buffer + done, size - done, offset + static_cast<off_t>(done));
    if (count < 0) return -errno;
    if (count == 0) {
      std::memset(buffer + done, 0, size - done);
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  return static_cast<int>(size);
}

// Writes `size` bytes at `offset` into the image and the log; 0 or a negative errno.
int WriteDisk(const char* data, std::size_t size, std::uint64_t offset) {
  if (offset > recorder.size || size > recorder.size - offset) return -ENOSPC;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count =
        ::pwrite(recorder.image, data + done, size - done, static_cast<off_t>(offset + done));
    if (count <= 0) return count < 0 ? -errno : -EIO;
    done += static_cast<std::size_t>(count);
  }
  Record('W', {offset, size}, data, size);
  return 0;
}

int Write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* /*info*/) {
  if (std::strcmp(path, kMark) == 0) {
    Record('M', {size}, data, size);
    return static_cast<int>(size);
  }
  if (std::strcmp(path, kDisk) != 0) return -EINVAL;
  const int error = WriteDisk(data, size, static_cast<std::uint64_t>(offset));
  return error != 0 ? error : static_cast<int>(size);
}

int Fsync(const char* path, int /*data_only*/, fuse_file_info* /*info*/) {
  if (std::strcmp(path, kDisk) == 0) Record('F', {}, nullptr, 0);
  return 0;
}

// A discard or a range zeroed by the loop device: recorded as a write of zeros, which is what
// the file system may read there afterwards.
int Fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* /*info*/) {
  if (std::strcmp(path, kDisk) != 0) return -EINVAL;
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) return 0;
  const std::vector<char> zeros(static_cast<std::size_t>(length), 0);
  return WriteDisk(zeros.data(), zeros.size(), static_cast<std::uint64_t>(offset));
}

int ReadDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/,
                  fuse_file_info* /*info*/, fuse_readdir_flags /*flags*/) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  for (const char* name : {".", "..", kDisk + 1, kMark + 1}) {
    (void)fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    (void)std::fprintf(stderr, "usage: %s IMAGE LOG MOUNTPOINT\n", argv[0]);
    return 2;
  }
  recorder.image = ::open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat st {};
  if (recorder.image < 0 || ::fstat(recorder.image, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  recorder.size = static_cast<std::uint64_t>(st.st_size);
  recorder.log = std::fopen(argv[2], "wbe");
  if (recorder.log == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  fuse_operations operations{};
  operations.getattr = GetAttributes;
  operations.open = Open;
  operations.truncate = Truncate;
  operations.read = Read;
  operations.write = Write;
  operations.fsync = Fsync;
  operations.fallocate = Fallocate;
  operations.readdir = ReadDirectory;
  std::string program = argv[0];
  std::string mountpoint = argv[3];
  std::string foreground = "-f";
  std::string single = "-s";
  char* fuse_argv[] = {program.data(), foreground.data(), single.data(), mountpoint.data(),
                       nullptr};
  // 8: the loop's read of the device failed, which it does with ECONNABORTED, not ENODEV, when
  // the unmount that ends it races the read. The test's check that the base image and the
  // logged writes give the disk's content tells whether anything was lost.
  constexpr int kLoopEndedByUnmount = 8;
  int status = fuse_main(4, fuse_argv, &operations, nullptr);
  if (status == kLoopEndedByUnmount) status = 0;
  return std::fclose(recorder.log) == 0 ? status : 1;
}
