// Preloaded (LD_PRELOAD) into the tool under test to make one chosen file-system call go
// wrong, so that the tests can stop or fail the tool at every point of its run. The
// environment chooses the call:
//   DATAFIX_FAULT_AT      which counted call goes wrong, from 1; nothing goes wrong without it
//   DATAFIX_FAULT_CALLS   the kinds of call counted, comma-separated: open, lookup (an open
//                         with O_PATH, which only finds a file), write, sync, rename (link
//                         too), unlink, close, attributes (mode, owner, extended attributes:
//                         set, removed, listed or read); all of them when unset
//   DATAFIX_FAULT_PATH    when set, only calls on a path that holds this text are counted; a
//                         write or close, on the path its descriptor was opened with
//   DATAFIX_FAULT_ACTION  kill: the process is killed with SIGKILL before the call is made;
//                         fail: the call does nothing and fails with DATAFIX_FAULT_ERRNO
//                         (a close still closes, as Linux does);
//                         drop: a write does nothing and reports every byte written, as a
//                         driver that drops a write does (any other call fails, as with fail);
//                         resize: the file is first cut short or lengthened with copies of
//                         DATAFIX_FAULT_FILL to DATAFIX_FAULT_SIZE bytes, as another program
//                         might do; then the call goes on;
//                         rewrite: the file, created if missing, is first given
//                         DATAFIX_FAULT_FILL as its whole content, as another program saving
//                         it would; then the call goes on.
//   DATAFIX_FAULT_FILE    the file that resize and rewrite change; the call's own path when
//                         unset
//   DATAFIX_FAULT_REACHED a file that is created when the chosen call comes, before anything
//                         is done to it, so that a test knows the run went that far; it holds
//                         the name of the function called. For a call on a descriptor (a
//                         write, flush or close), a file of that name with ".file" appended
//                         holds the path of the descriptor's file, and one with ".access"
//                         "write" or "read", whether it was open for writing, so that a test
//                         knows which file the fault was for without asking the run
//   DATAFIX_FAULT_LACKING what the file system is to lack, as FAT and exFAT do, comma-separated:
//                         noreplace (a rename with RENAME_NOREPLACE fails with EINVAL), links
//                         (a hard link fails with EPERM), modes (setting a mode or owner fails
//                         with ENOSYS), xattrs (every extended-attribute call fails with
//                         EOPNOTSUPP), splitrename (the file system says it is FAT, and a
//                         rename over a file removes that file first and then renames, as
//                         FAT does, with a call of its own counted between the two, so that a
//                         run killed there leaves the name empty); on every call, counted or
//                         not, unless the chosen fault
//                         comes first
//   DATAFIX_FAULT_FLUSH   none: fsync, fdatasync, syncfs and sync_file_range succeed without
//                         flushing anything, as on a disk that ignores flushes; on every call
// Every entry point through which a program can create, write, flush, rename, remove or
// close a file is counted, so the tests keep their reach when the tool changes which of them
// it uses (syncfs instead of fsync, say).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The next definition of `name` after this library: the C library's own.
template <typename Function>
Function* Next(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// The C library's own open and close, for the files that this library handles itself.
int LibraryOpen(const char* path, int flags, mode_t mode = 0, int dir_fd = AT_FDCWD) {
  static auto* const real = Next<int(int, const char*, int, ...)>("openat");
  return real(dir_fd, path, flags, mode);
}

int LibraryClose(int fd) {
  static auto* const real = Next<int(int)>("close");
  return real(fd);
}

enum Kind : unsigned {
  kOpen = 1,
  kLookup = 2,
  kWrite = 4,
  kSync = 8,
  kRename = 16,
  kUnlink = 32,
  kClose = 64,
  kAttributes = 128
};

// What a file system may lack.
enum Lack : unsigned { kNoReplace = 1, kLinks = 2, kModes = 4, kXattrs = 8, kSplitRename = 16 };

enum class Action { kKill, kFail, kDrop, kResize, kRewrite };

struct Settings {
  long long at = 0;
  unsigned kinds = kOpen | kLookup | kWrite | kSync | kRename | kUnlink | kClose | kAttributes;
  unsigned lacking = 0;
  std::string path;
  Action action = Action::kKill;
  int error = 0;
  long long size = 0;
  std::string fill = "x";
  std::string file;
  std::string reached;
  bool no_flush = false;
};

std::string Variable(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? value : "";
}

// The number in the variable `name`, or `otherwise` when it is unset or holds none.
long long Number(const char* name, long long otherwise = 0) {
  const std::string value = Variable(name);
  char* end = nullptr;
  const long long number = ::strtoll(value.c_str(), &end, 10);
  return value.empty() || *end != '\0' ? otherwise : number;
}

// The flags named in the comma-separated `list`, by `names`.
template <std::size_t kCount>
unsigned ParseNames(const std::string& list,
                    const std::pair<const char*, unsigned> (&names)[kCount]) {
  unsigned flags = 0;
  std::size_t from = 0;
  while (from <= list.size()) {
    std::size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    for (const auto& [name, flag] : names) {
      if (list.compare(from, comma - from, name) == 0) flags |= flag;
    }
    from = comma + 1;
  }
  return flags;
}

unsigned ParseKinds(const std::string& list) {
  const std::pair<const char*, unsigned> names[] = {
      {"open", kOpen},     {"lookup", kLookup}, {"write", kWrite}, {"sync", kSync},
      {"rename", kRename}, {"unlink", kUnlink}, {"close", kClose}, {"attributes", kAttributes}};
  return ParseNames(list, names);
}

unsigned ParseLacks(const std::string& list) {
  const std::pair<const char*, unsigned> names[] = {{"noreplace", kNoReplace},
                                                    {"links", kLinks},
                                                    {"modes", kModes},
                                                    {"xattrs", kXattrs},
                                                    {"splitrename", kSplitRename}};
  return ParseNames(list, names);
}

const Settings& GetSettings() {
  // Never destroyed: the program's own objects may still make calls while they are destroyed
  // at exit.
  static const Settings& settings = *[] {
    auto* read = new Settings;
    read->at = Number("DATAFIX_FAULT_AT");
    if (const std::string kinds = Variable("DATAFIX_FAULT_CALLS"); !kinds.empty()) {
      read->kinds = ParseKinds(kinds);
    }
    read->path = Variable("DATAFIX_FAULT_PATH");
    const std::string action = Variable("DATAFIX_FAULT_ACTION");
    if (action == "fail") read->action = Action::kFail;
    if (action == "drop") read->action = Action::kDrop;
    if (action == "resize") read->action = Action::kResize;
    if (action == "rewrite") read->action = Action::kRewrite;
    read->error = static_cast<int>(Number("DATAFIX_FAULT_ERRNO", EIO));
    read->size = Number("DATAFIX_FAULT_SIZE");
    if (const std::string fill = Variable("DATAFIX_FAULT_FILL"); !fill.empty()) read->fill = fill;
    read->file = Variable("DATAFIX_FAULT_FILE");
    read->reached = Variable("DATAFIX_FAULT_REACHED");
    read->lacking = ParseLacks(Variable("DATAFIX_FAULT_LACKING"));
    read->no_flush = Variable("DATAFIX_FAULT_FLUSH") == "none";
    return read;
  }();
  return settings;
}

// The C library's own write, for the files that this library changes itself.
ssize_t LibraryWrite(int fd, const char* data, std::size_t size) {
  static auto* const real = Next<ssize_t(int, const void*, size_t)>("write");
  return real(fd, data, size);
}

// Makes the file at `path` (relative to `dir_fd`) exactly `size` bytes long the way another
// program would: through the C library's own calls, which this library does not count.
void Resize(int dir_fd, const char* path, long long size, const std::string& fill) {
  static auto* const real_ftruncate = Next<int(int, off_t)>("ftruncate");
  const int fd = LibraryOpen(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0, dir_fd);
  if (fd < 0) return;
  off_t length = ::lseek(fd, 0, SEEK_END);
  if (length > size) (void)real_ftruncate(fd, static_cast<off_t>(size));
  while (length >= 0 && length < size) {
    const std::size_t piece =
        std::min<std::size_t>(fill.size(), static_cast<std::size_t>(size - length));
    if (LibraryWrite(fd, fill.data(), piece) != static_cast<ssize_t>(piece)) break;
    length += static_cast<off_t>(piece);
  }
  LibraryClose(fd);
}

// Gives the file at `path` (relative to `dir_fd`), created if missing, exactly `text` as its
// content, as another program saving it would.
void Rewrite(int dir_fd, const char* path, const std::string& text) {
  const int fd = LibraryOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, dir_fd);
  if (fd < 0) return;
  (void)LibraryWrite(fd, text.data(), text.size());
  LibraryClose(fd);
}

// Writes `text` to a new file at `path`, through the C library's own calls.
void Note(const std::string& path, const char* text, std::size_t size) {
  const int fd = LibraryOpen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)LibraryWrite(fd, text, size);
  LibraryClose(fd);
}

// Counts a call of `kind` to `function` on `path` (or on the two paths of a rename, or on the
// descriptor `fd`), a path relative to `dir_fd`, and does what the settings ask when it is the
// chosen one. True when the call is to fail without being made; errno is then set.
bool Intercept(const char* function, Kind kind, const char* path, const char* other_path = nullptr,
               int dir_fd = AT_FDCWD, int fd = -1) {
  static long long count = 0;
  const Settings& settings = GetSettings();
  if (settings.at <= 0 || (settings.kinds & kind) == 0) return false;
  if (!settings.path.empty()) {
    const auto holds = [&](const char* p) {
      return p != nullptr && ::strstr(p, settings.path.c_str()) != nullptr;
    };
    if (!holds(path) && !holds(other_path)) return false;
  }
  if (++count != settings.at) return false;
  if (!settings.reached.empty()) {
    const int error = errno;
    if (fd >= 0) {
      char file[4096];
      const ssize_t length =
          ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), file, sizeof file);
      if (length > 0) Note(settings.reached + ".file", file, static_cast<std::size_t>(length));
      // And whether it may write: the open that only read a file written next is closed too.
      const int flags = ::fcntl(fd, F_GETFL);
      const std::string access = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY ? "write" : "read";
      Note(settings.reached + ".access", access.data(), access.size());
    }
    Note(settings.reached, function, ::strlen(function));
    errno = error;
  }
  // The file that another program changes: a path of its own, or the call's.
  const char* changed = settings.file.empty() ? path : settings.file.c_str();
  const int changed_dir = settings.file.empty() ? dir_fd : AT_FDCWD;
  switch (settings.action) {
    case Action::kKill:
      (void)::raise(SIGKILL);
      return false;
    case Action::kFail:
    case Action::kDrop:
      errno = settings.error;
      return true;
    case Action::kResize:
      if (changed != nullptr) Resize(changed_dir, changed, settings.size, settings.fill);
      return false;
    case Action::kRewrite:
      if (changed != nullptr) Rewrite(changed_dir, changed, settings.fill);
      return false;
  }
  return false;
}

// Fails a call, as a file system that lacks `lack` would, with `error`; true when it does.
bool Lacking(Lack lack, int error) {
  if ((GetSettings().lacking & lack) == 0) return false;
  errno = error;
  return true;
}

// What a write of `size` bytes that Intercept stopped returns: all of them where it drops the
// write, as though written; a failure otherwise.
ssize_t Stopped(size_t size) {
  return GetSettings().action == Action::kDrop ? static_cast<ssize_t>(size) : -1;
}

// The path that the descriptor `fd` was opened with, as the kernel tells it; empty when it
// cannot.
std::string DescriptorPath(int fd) {
  if (GetSettings().path.empty()) return {};
  char path[4096];
  const std::string entry = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(entry.c_str(), path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// Whether an open with `flags` takes a mode as its variable argument.
bool TakesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// What an open with `flags` counts as: one with O_PATH only finds a file.
Kind OpenKind(int flags) { return (flags & O_PATH) != 0 ? kLookup : kOpen; }

}  // namespace

// Each interposed call below counts, then hands over to the C library's own definition. They
// are the C library's own names, reserved ones among them, with parameter names of their own;
// the analyzer takes the va_list of a function named like open for one never started.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier,clang-analyzer-valist.Uninitialized)
extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = TakesMode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return Intercept(__func__, OpenKind(flags), path) ? -1 : LibraryOpen(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static auto* const real = Next<int(const char*, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = TakesMode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return Intercept(__func__, OpenKind(flags), path) ? -1 : real(path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, ...) {
  static auto* const real = Next<int(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = TakesMode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return Intercept(__func__, OpenKind(flags), path, nullptr, dir_fd)
             ? -1
             : real(dir_fd, path, flags, mode);
}

int openat64(int dir_fd, const char* path, int flags, ...) {
  static auto* const real = Next<int(int, const char*, int, ...)>("openat64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = TakesMode(flags) ? va_arg(args, mode_t) : 0;
  va_end(args);
  return Intercept(__func__, OpenKind(flags), path, nullptr, dir_fd)
             ? -1
             : real(dir_fd, path, flags, mode);
}

int __open_2(const char* path, int flags) {
  static auto* const real = Next<int(const char*, int)>("__open_2");
  return Intercept(__func__, OpenKind(flags), path) ? -1 : real(path, flags);
}

int __openat_2(int dir_fd, const char* path, int flags) {
  static auto* const real = Next<int(int, const char*, int)>("__openat_2");
  return Intercept(__func__, OpenKind(flags), path, nullptr, dir_fd) ? -1
                                                                     : real(dir_fd, path, flags);
}

int creat(const char* path, mode_t mode) {
  static auto* const real = Next<int(const char*, mode_t)>("creat");
  return Intercept(__func__, kOpen, path) ? -1 : real(path, mode);
}

int mkstemp(char* path_template) {
  static auto* const real = Next<int(char*)>("mkstemp");
  return Intercept(__func__, kOpen, path_template) ? -1 : real(path_template);
}

int mkostemp(char* path_template, int flags) {
  static auto* const real = Next<int(char*, int)>("mkostemp");
  return Intercept(__func__, kOpen, path_template) ? -1 : real(path_template, flags);
}

int mkstemps(char* path_template, int suffix_length) {
  static auto* const real = Next<int(char*, int)>("mkstemps");
  return Intercept(__func__, kOpen, path_template) ? -1 : real(path_template, suffix_length);
}

int mkostemps(char* path_template, int suffix_length, int flags) {
  static auto* const real = Next<int(char*, int, int)>("mkostemps");
  return Intercept(__func__, kOpen, path_template) ? -1 : real(path_template, suffix_length, flags);
}

ssize_t write(int fd, const void* data, size_t size) {
  static auto* const real = Next<ssize_t(int, const void*, size_t)>("write");
  return Intercept(__func__, kWrite, DescriptorPath(fd).c_str(), nullptr, AT_FDCWD, fd)
             ? Stopped(size)
             : real(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static auto* const real = Next<ssize_t(int, const void*, size_t, off_t)>("pwrite");
  return Intercept(__func__, kWrite, DescriptorPath(fd).c_str(), nullptr, AT_FDCWD, fd)
             ? Stopped(size)
             : real(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static auto* const real = Next<ssize_t(int, const void*, size_t, off64_t)>("pwrite64");
  return Intercept(__func__, kWrite, DescriptorPath(fd).c_str(), nullptr, AT_FDCWD, fd)
             ? Stopped(size)
             : real(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  static auto* const real = Next<ssize_t(int, const struct iovec*, int)>("writev");
  return Intercept(__func__, kWrite, DescriptorPath(fd).c_str(), nullptr, AT_FDCWD, fd)
             ? -1
             : real(fd, pieces, count);
}

ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
  static auto* const real = Next<ssize_t(int, const struct iovec*, int, off_t)>("pwritev");
  return Intercept(__func__, kWrite, DescriptorPath(fd).c_str(), nullptr, AT_FDCWD, fd)
             ? -1
             : real(fd, pieces, count, offset);
}

int ftruncate(int fd, off_t length) noexcept {
  static auto* const real = Next<int(int, off_t)>("ftruncate");
  return Intercept(__func__, kWrite, nullptr, nullptr, AT_FDCWD, fd) ? -1 : real(fd, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  static auto* const real = Next<int(int, int, off_t, off_t)>("fallocate");
  return Intercept(__func__, kWrite, nullptr, nullptr, AT_FDCWD, fd)
             ? -1
             : real(fd, mode, offset, length);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  static auto* const real = Next<int(int, off_t, off_t)>("posix_fallocate");
  // This one reports its error as its result, not through errno.
  if (Intercept(__func__, kWrite, nullptr, nullptr, AT_FDCWD, fd)) return errno;
  return real(fd, offset, length);
}

int fsync(int fd) {
  static auto* const real = Next<int(int)>("fsync");
  if (Intercept(__func__, kSync, nullptr, nullptr, AT_FDCWD, fd)) return -1;
  return GetSettings().no_flush ? 0 : real(fd);
}

int fdatasync(int fd) {
  static auto* const real = Next<int(int)>("fdatasync");
  if (Intercept(__func__, kSync, nullptr, nullptr, AT_FDCWD, fd)) return -1;
  return GetSettings().no_flush ? 0 : real(fd);
}

int syncfs(int fd) noexcept {
  static auto* const real = Next<int(int)>("syncfs");
  if (Intercept(__func__, kSync, nullptr, nullptr, AT_FDCWD, fd)) return -1;
  return GetSettings().no_flush ? 0 : real(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags) {
  static auto* const real = Next<int(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  if (Intercept(__func__, kSync, nullptr, nullptr, AT_FDCWD, fd)) return -1;
  return GetSettings().no_flush ? 0 : real(fd, offset, length, flags);
}

// Where the file system is to replace as FAT does: removes `to`, when a file other than
// `from` is there, and counts the moment after that as a call of `function` of its own. True
// when that call is to fail: the name then stays empty, as on FAT when the rename that follows
// the removal fails.
bool SplitRename(const char* function, int from_dir, const char* from, int to_dir, const char* to) {
  if ((GetSettings().lacking & kSplitRename) == 0) return false;
  static auto* const real_unlinkat = Next<int(int, const char*, int)>("unlinkat");
  struct stat source {};
  struct stat target {};
  if (::fstatat(from_dir, from, &source, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(to_dir, to, &target, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(target.st_mode) ||
      (source.st_dev == target.st_dev && source.st_ino == target.st_ino)) {
    return false;
  }
  if (real_unlinkat(to_dir, to, 0) != 0) return false;
  return Intercept(function, kRename, from, to, from_dir);
}

int rename(const char* from, const char* to) noexcept {
  static auto* const real = Next<int(const char*, const char*)>("rename");
  if (Intercept(__func__, kRename, from, to) ||
      SplitRename(__func__, AT_FDCWD, from, AT_FDCWD, to)) {
    return -1;
  }
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static auto* const real = Next<int(int, const char*, int, const char*)>("renameat");
  if (Intercept(__func__, kRename, from, to, from_dir) ||
      SplitRename(__func__, from_dir, from, to_dir, to)) {
    return -1;
  }
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned int flags) noexcept {
  static auto* const real =
      Next<int(int, const char*, int, const char*, unsigned int)>("renameat2");
  if (Intercept(__func__, kRename, from, to, from_dir)) return -1;
  if ((flags & RENAME_NOREPLACE) != 0 && Lacking(kNoReplace, EINVAL)) return -1;
  if ((flags & RENAME_NOREPLACE) == 0 && SplitRename(__func__, from_dir, from, to_dir, to)) {
    return -1;
  }
  return real(from_dir, from, to_dir, to, flags);
}

// FAT's type, where the file system is to replace as FAT does.
int fstatfs(int fd, struct statfs* st) noexcept {
  static auto* const real = Next<int(int, struct statfs*)>("fstatfs");
  const int result = real(fd, st);
  if (result == 0 && (GetSettings().lacking & kSplitRename) != 0) st->f_type = 0x4d44;
  return result;
}

int fstatfs64(int fd, struct statfs64* st) noexcept {
  static auto* const real = Next<int(int, struct statfs64*)>("fstatfs64");
  const int result = real(fd, st);
  if (result == 0 && (GetSettings().lacking & kSplitRename) != 0) st->f_type = 0x4d44;
  return result;
}

int link(const char* from, const char* to) noexcept {
  static auto* const real = Next<int(const char*, const char*)>("link");
  if (Intercept(__func__, kRename, from, to) || Lacking(kLinks, EPERM)) return -1;
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  static auto* const real = Next<int(int, const char*, int, const char*, int)>("linkat");
  if (Intercept(__func__, kRename, from, to, from_dir) || Lacking(kLinks, EPERM)) return -1;
  return real(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) noexcept {
  static auto* const real = Next<int(const char*)>("unlink");
  return Intercept(__func__, kUnlink, path) ? -1 : real(path);
}

int unlinkat(int dir_fd, const char* path, int flags) noexcept {
  static auto* const real = Next<int(int, const char*, int)>("unlinkat");
  return Intercept(__func__, kUnlink, path, nullptr, dir_fd) ? -1 : real(dir_fd, path, flags);
}

int remove(const char* path) noexcept {
  static auto* const real = Next<int(const char*)>("remove");
  return Intercept(__func__, kUnlink, path) ? -1 : real(path);
}

int chmod(const char* path, mode_t mode) noexcept {
  static auto* const real = Next<int(const char*, mode_t)>("chmod");
  if (Intercept(__func__, kAttributes, path) || Lacking(kModes, ENOSYS)) return -1;
  return real(path, mode);
}

int fchmod(int fd, mode_t mode) noexcept {
  static auto* const real = Next<int(int, mode_t)>("fchmod");
  if (Intercept(__func__, kAttributes, nullptr) || Lacking(kModes, ENOSYS)) return -1;
  return real(fd, mode);
}

int fchmodat(int dir_fd, const char* path, mode_t mode, int flags) noexcept {
  static auto* const real = Next<int(int, const char*, mode_t, int)>("fchmodat");
  if (Intercept(__func__, kAttributes, path, nullptr, dir_fd) || Lacking(kModes, ENOSYS)) return -1;
  return real(dir_fd, path, mode, flags);
}

int chown(const char* path, uid_t owner, gid_t group) noexcept {
  static auto* const real = Next<int(const char*, uid_t, gid_t)>("chown");
  if (Intercept(__func__, kAttributes, path) || Lacking(kModes, ENOSYS)) return -1;
  return real(path, owner, group);
}

int lchown(const char* path, uid_t owner, gid_t group) noexcept {
  static auto* const real = Next<int(const char*, uid_t, gid_t)>("lchown");
  if (Intercept(__func__, kAttributes, path) || Lacking(kModes, ENOSYS)) return -1;
  return real(path, owner, group);
}

int fchown(int fd, uid_t owner, gid_t group) noexcept {
  static auto* const real = Next<int(int, uid_t, gid_t)>("fchown");
  if (Intercept(__func__, kAttributes, nullptr) || Lacking(kModes, ENOSYS)) return -1;
  return real(fd, owner, group);
}

int fchownat(int dir_fd, const char* path, uid_t owner, gid_t group, int flags) noexcept {
  static auto* const real = Next<int(int, const char*, uid_t, gid_t, int)>("fchownat");
  if (Intercept(__func__, kAttributes, path, nullptr, dir_fd) || Lacking(kModes, ENOSYS)) return -1;
  return real(dir_fd, path, owner, group, flags);
}

int setxattr(const char* path, const char* name, const void* value, size_t size,
             int flags) noexcept {
  static auto* const real =
      Next<int(const char*, const char*, const void*, size_t, int)>("setxattr");
  if (Intercept(__func__, kAttributes, path) || Lacking(kXattrs, EOPNOTSUPP)) return -1;
  return real(path, name, value, size, flags);
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size,
              int flags) noexcept {
  static auto* const real =
      Next<int(const char*, const char*, const void*, size_t, int)>("lsetxattr");
  if (Intercept(__func__, kAttributes, path) || Lacking(kXattrs, EOPNOTSUPP)) return -1;
  return real(path, name, value, size, flags);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) noexcept {
  static auto* const real = Next<int(int, const char*, const void*, size_t, int)>("fsetxattr");
  if (Intercept(__func__, kAttributes, nullptr) || Lacking(kXattrs, EOPNOTSUPP)) return -1;
  return real(fd, name, value, size, flags);
}

int removexattr(const char* path, const char* name) noexcept {
  static auto* const real = Next<int(const char*, const char*)>("removexattr");
  if (Intercept(__func__, kAttributes, path) || Lacking(kXattrs, EOPNOTSUPP)) return -1;
  return real(path, name);
}

int lremovexattr(const char* path, const char* name) noexcept {
  static auto* const real = Next<int(const char*, const char*)>("lremovexattr");
  if (Intercept(__func__, kAttributes, path) || Lacking(kXattrs, EOPNOTSUPP)) return -1;
  return real(path, name);
}

int fremovexattr(int fd, const char* name) noexcept {
  static auto* const real = Next<int(int, const char*)>("fremovexattr");
  if (Intercept(__func__, kAttributes, nullptr) || Lacking(kXattrs, EOPNOTSUPP)) return -1;
  return real(fd, name);
}

ssize_t listxattr(const char* path, char* names, size_t size) noexcept {
  static auto* const real = Next<ssize_t(const char*, char*, size_t)>("listxattr");
  if (Intercept(__func__, kAttributes, path) || Lacking(kXattrs, EOPNOTSUPP)) return -1;
  return real(path, names, size);
}

ssize_t llistxattr(const char* path, char* names, size_t size) noexcept {
  static auto* const real = Next<ssize_t(const char*, char*, size_t)>("llistxattr");
  if (Intercept(__func__, kAttributes, path) || Lacking(kXattrs, EOPNOTSUPP)) return -1;
  return real(path, names, size);
}

ssize_t flistxattr(int fd, char* names, size_t size) noexcept {
  static auto* const real = Next<ssize_t(int, char*, size_t)>("flistxattr");
  if (Intercept(__func__, kAttributes, nullptr) || Lacking(kXattrs, EOPNOTSUPP)) return -1;
  return real(fd, names, size);
}

ssize_t getxattr(const char* path, const char* name, void* value, size_t size) noexcept {
  static auto* const real = Next<ssize_t(const char*, const char*, void*, size_t)>("getxattr");
  if (Intercept(__func__, kAttributes, path) || Lacking(kXattrs, EOPNOTSUPP)) return -1;
  return real(path, name, value, size);
}

ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) noexcept {
  static auto* const real = Next<ssize_t(const char*, const char*, void*, size_t)>("lgetxattr");
  if (Intercept(__func__, kAttributes, path) || Lacking(kXattrs, EOPNOTSUPP)) return -1;
  return real(path, name, value, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) noexcept {
  static auto* const real = Next<ssize_t(int, const char*, void*, size_t)>("fgetxattr");
  if (Intercept(__func__, kAttributes, nullptr) || Lacking(kXattrs, EOPNOTSUPP)) return -1;
  return real(fd, name, value, size);
}

int close(int fd) {
  if (!Intercept(__func__, kClose, DescriptorPath(fd).c_str(), nullptr, AT_FDCWD, fd))
    return LibraryClose(fd);
  const int error = errno;
  LibraryClose(fd);
  errno = error;
  return -1;
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier,clang-analyzer-valist.Uninitialized)
