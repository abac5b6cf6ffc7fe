#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace datafix::platform {

const char kPathSeparator[] = "/";

namespace {

// A temporary file is named after its target: ".datafix-<target>-<8 hex digits>.tmp" while it
// is written, the same name ending in ".new" once its content is on disk. Hidden, so listings
// skip it, and never a match for a pattern like "*.ini". A target name too long to fit is cut
// and followed by "~" and a hash of the whole name; Windows names its files the same way.
constexpr char kStagingPrefix[] = ".datafix-";
constexpr char kWritingSuffix[] = ".tmp";
constexpr char kCompleteSuffix[] = ".new";
constexpr std::size_t kSuffixLength = sizeof kWritingSuffix - 1;
constexpr std::size_t kRandomDigits = 8;
constexpr std::size_t kMaxKeptName = 160;
constexpr std::size_t kHashDigits = 16;

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// The attribute that holds a file's capabilities. The kernel removes it from a file whenever
// the file is written, so a temporary file cannot keep it until its content is in.
constexpr char kCapabilityAttribute[] = "security.capability";

int Fd(const File& file) { return static_cast<int>(file.handle()); }

std::string DirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path of `name` in the directory at `dir` ("" for the root); `dir` itself when `name`
// is empty.
std::string Join(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir.empty() ? "/" : dir;
  return dir + "/" + name;
}

std::string Hex(std::uint64_t value, std::size_t digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(digits, '0');
  for (std::size_t at = digits; at > 0; --at, value >>= 4) text[at - 1] = kDigits[value & 0xF];
  return text;
}

bool IsLowerHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The 64-bit FNV-1a hash of `text`'s bytes.
std::uint64_t Fnv1a(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

// What stands for the target `name` in the names of its temporary files: the name itself,
// or, when it is longer than kMaxKeptName bytes, its first bytes up to a UTF-8 character
// boundary, "~" and its hash.
std::string StagingStem(const std::string& name) {
  if (name.size() <= kMaxKeptName) return name;
  std::size_t cut = kMaxKeptName;
  // A UTF-8 character has at most three continuation bytes (10xxxxxx) after its first.
  for (int back = 0; back < 3 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  return name.substr(0, cut) + "~" + Hex(Fnv1a(name), kHashDigits);
}

// What the name of a temporary file of this tool tells.
struct StagingName {
  // The target's name; empty when the name was shortened and cannot be told.
  std::string target;
  // Whether its content was on disk before it was to take the target's place.
  bool complete = false;
};

// What `name` tells as the name of a temporary file of this tool; nothing when it is not one.
std::optional<StagingName> ParseStagingName(const std::string& name) {
  constexpr std::size_t kPrefixLength = sizeof kStagingPrefix - 1;
  constexpr std::size_t kTailLength = 1 + kRandomDigits + kSuffixLength;
  if (name.size() < kPrefixLength + 1 + kTailLength ||
      name.compare(0, kPrefixLength, kStagingPrefix) != 0) {
    return std::nullopt;
  }
  const std::string suffix = name.substr(name.size() - kSuffixLength);
  if (suffix != kWritingSuffix && suffix != kCompleteSuffix) return std::nullopt;
  const std::size_t dash = name.size() - kTailLength;
  if (name[dash] != '-' || !IsLowerHex(name.substr(dash + 1, kRandomDigits))) return std::nullopt;
  StagingName staging;
  staging.complete = suffix == kCompleteSuffix;
  std::string stem = name.substr(kPrefixLength, dash - kPrefixLength);
  if (stem.size() <= kMaxKeptName) {
    staging.target = std::move(stem);
    return staging;
  }
  const std::size_t tilde = stem.size() - 1 - kHashDigits;
  if (stem.size() > kMaxKeptName + 1 + kHashDigits || stem[tilde] != '~' ||
      !IsLowerHex(stem.substr(tilde + 1))) {
    return std::nullopt;
  }
  return staging;
}

// Eight random hexadecimal digits for the name of a temporary file.
std::string RandomDigits() {
  std::uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    // Before the kernel has gathered randomness (early at boot), the clock and the process
    // still set runs apart; creating the file exclusively settles any clash.
    static std::uint32_t counter = 0;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    value = static_cast<std::uint32_t>(now.tv_nsec) ^
            (static_cast<std::uint32_t>(::getpid()) << 12) ^ (++counter * 2654435761u);
  }
  return Hex(value, kRandomDigits);
}

// What following a path came to.
enum class Outcome {
  // Something other than a link is there.
  kFound,
  // Nothing is there, or something on the way is not a directory.
  kMissing,
  // A link on the way may not be followed.
  kRefused,
  // The system did not tell (no permission, too many links, an I/O error).
  kFailed,
};

// A directory that a walk stands in.
struct Directory {
  // Opened with O_PATH.
  std::shared_ptr<const File> file;
  // Its path without links: "" for the root, relative for a walk from the working directory.
  std::string path;
  struct stat st {};
};

// The directory at `path` (the root or the working directory), shown as `shown`; nothing when
// it cannot be opened.
std::optional<Directory> OpenDirectory(const char* path, const char* shown) {
  Directory dir;
  dir.file = std::make_shared<const File>(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.file->IsOpen() || ::fstat(Fd(*dir.file), &dir.st) != 0) return std::nullopt;
  dir.path = shown;
  return dir;
}

// Where following a path ended.
struct Walk {
  Outcome outcome = Outcome::kFailed;
  // The directory that holds `name`: set when something was found, or when nothing is at the
  // last name of the path.
  Directory dir;
  // The name reached in `dir`; empty when the path ended on `dir` itself.
  std::string name;
  // When found: what the system told of what is there. Whoever opens it must check that it
  // opened this very file.
  struct stat st {};
  // How many links were followed.
  int links = 0;
  // The user whom what is found must belong to: a link of that user's was followed on that
  // condition.
  std::optional<uid_t> owner_needed;
};

// Appends the components of `path` to the front of `rest`, in order, leaving out empty ones
// and ".".
void PushComponents(const std::string& path, std::deque<std::string>* rest) {
  std::vector<std::string> components;
  std::size_t from = 0;
  while (from <= path.size()) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    std::string component = path.substr(from, slash - from);
    if (!component.empty() && component != ".") components.push_back(std::move(component));
    from = slash + 1;
  }
  rest->insert(rest->begin(), components.begin(), components.end());
}

// The text of the link opened (O_PATH) as `link`; nothing on an error.
std::optional<std::string> ReadLink(const File& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(Fd(link), "", target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// `walk`, which found something, refused when what it found does not belong to the user whom
// a link followed on the way requires.
Walk RefusedUnlessOwned(Walk walk) {
  if (walk.owner_needed && walk.st.st_uid != *walk.owner_needed) walk.outcome = Outcome::kRefused;
  return walk;
}

// Follows `path` from the directory `dir`, or from the root when `path` is absolute, one
// component at a time through descriptors, so that what is decided on is what is then opened.
// A link (the last component's only when `follow_last`) is followed when it belongs to root,
// to `user` (this process's), or to the owner of the directory that holds it; one of any
// other user's only when what is finally found belongs to that same user, since then its
// maker gains nothing by it. `owner_needed` carries such a condition from a walk that led to
// `dir`.
Walk Follow(Directory dir, const std::string& path, bool follow_last, uid_t user,
            std::optional<uid_t> owner_needed) {
  Walk walk;
  walk.owner_needed = owner_needed;
  std::deque<std::string> rest;
  PushComponents(path, &rest);
  bool from_root = !path.empty() && path[0] == '/';
  for (;;) {
    if (from_root) {
      std::optional<Directory> root = OpenDirectory("/", "");
      if (!root) return walk;
      dir = std::move(*root);
      from_root = false;
    }
    if (rest.empty()) break;
    const bool last = rest.size() == 1;
    const std::string name = std::move(rest.front());
    rest.pop_front();
    struct stat st {};
    if (::fstatat(Fd(*dir.file), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        walk.outcome = Outcome::kMissing;
        if (last) {
          walk.dir = std::move(dir);
          walk.name = name;
        }
      }
      return walk;
    }
    const bool link = S_ISLNK(st.st_mode) && (follow_last || !last);
    if (last && !link) {
      walk.outcome = Outcome::kFound;
      walk.dir = std::move(dir);
      walk.name = name;
      walk.st = st;
      return RefusedUnlessOwned(std::move(walk));
    }
    // A link, or a directory to go into: what is decided on must be what is used, so it is
    // opened, and looked at again through the descriptor.
    File object(::openat(Fd(*dir.file), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!object.IsOpen() || ::fstat(Fd(object), &st) != 0) {
      if (errno == ENOENT) walk.outcome = Outcome::kMissing;
      return walk;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++walk.links > kMaxLinks) return walk;
      if (st.st_uid != 0 && st.st_uid != user && st.st_uid != dir.st.st_uid) {
        if (walk.owner_needed && *walk.owner_needed != st.st_uid) {
          walk.outcome = Outcome::kRefused;
          return walk;
        }
        walk.owner_needed = st.st_uid;
      }
      const std::optional<std::string> target = ReadLink(object);
      if (!target) return walk;
      if (target->empty()) {
        walk.outcome = Outcome::kMissing;
        return walk;
      }
      PushComponents(*target, &rest);
      from_root = (*target)[0] == '/';
      continue;
    }
    if (last) {
      // No longer a link: replaced since it was looked at.
      walk.outcome = Outcome::kFound;
      walk.dir = std::move(dir);
      walk.name = name;
      walk.st = st;
      return RefusedUnlessOwned(std::move(walk));
    }
    if (!S_ISDIR(st.st_mode)) {
      walk.outcome = Outcome::kMissing;
      return walk;
    }
    dir.path = Join(dir.path, name);
    dir.file = std::make_shared<const File>(std::move(object));
    dir.st = st;
  }
  // The path ended on a directory itself (".", or a link that leads to one).
  walk.outcome = Outcome::kFound;
  walk.st = dir.st;
  walk.dir = std::move(dir);
  return RefusedUnlessOwned(std::move(walk));
}

// A directory found by following a path.
struct FoundDirectory {
  // kFound only for a directory; something else at the path is kMissing.
  Outcome outcome = Outcome::kFailed;
  Directory dir;
  // As Walk::owner_needed, for everything reached through it.
  std::optional<uid_t> owner_needed;
};

// Follows the path `dir` to the directory it names, as `user` (this process's). A run works
// in a few directories, file after file, so each is walked once and kept: while `dir` still
// names the very directory found (the same device and inode), that is what is used.
FoundDirectory FindDirectory(const std::string& dir, uid_t user) {
  struct Known {
    std::string path;
    uid_t user;
    FoundDirectory found;
  };
  constexpr std::size_t kMaxKnown = 4;
  // Never destroyed: the kernel closes its descriptors at exit, after everything else.
  static std::deque<Known>& known = *new std::deque<Known>;
  struct stat now {};
  if (::stat(dir.c_str(), &now) == 0) {
    for (const Known& entry : known) {
      const struct stat& st = entry.found.dir.st;
      if (entry.path == dir && entry.user == user && st.st_dev == now.st_dev &&
          st.st_ino == now.st_ino) {
        return entry.found;
      }
    }
  }
  FoundDirectory found;
  const bool absolute = !dir.empty() && dir[0] == '/';
  // An absolute path starts again from the root.
  std::optional<Directory> start = OpenDirectory(absolute ? "/" : ".", absolute ? "" : ".");
  if (!start) return found;
  Walk walk = Follow(std::move(*start), dir, true, user, std::nullopt);
  found.outcome = walk.outcome;
  if (walk.outcome == Outcome::kFound && !S_ISDIR(walk.st.st_mode)) {
    found.outcome = Outcome::kMissing;
  }
  if (found.outcome != Outcome::kFound) return found;
  found.owner_needed = walk.owner_needed;
  if (walk.name.empty()) {
    found.dir = std::move(walk.dir);
  } else {
    found.dir.file = std::make_shared<const File>(::openat(
        Fd(*walk.dir.file), walk.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    found.dir.path = Join(walk.dir.path, walk.name);
    if (!found.dir.file->IsOpen() || ::fstat(Fd(*found.dir.file), &found.dir.st) != 0 ||
        found.dir.st.st_dev != walk.st.st_dev || found.dir.st.st_ino != walk.st.st_ino) {
      found.outcome = Outcome::kFailed;
      return found;
    }
  }
  known.push_front(Known{dir, user, found});
  if (known.size() > kMaxKnown) known.pop_back();
  return found;
}

// Follows `path`: its directory through FindDirectory, then its last name.
Walk FollowPath(const std::string& path, bool follow_last) {
  const uid_t user = ::geteuid();
  const FoundDirectory parent = FindDirectory(DirName(path), user);
  if (parent.outcome != Outcome::kFound) {
    Walk walk;
    walk.outcome = parent.outcome;
    return walk;
  }
  return Follow(parent.dir, BaseName(path), follow_last, user, parent.owner_needed);
}

// Opens what `walk` found with `flags`, filling `st`, only if it is still that very regular
// file. O_NONBLOCK keeps a FIFO put there meanwhile from blocking the open; it is cleared
// again once the file is known to be the one found.
File OpenFound(const Walk& walk, int flags, struct stat* st) {
  File file(::openat(Fd(*walk.dir.file), walk.name.c_str(),
                     flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!file.IsOpen()) return file;
  if (::fstat(Fd(file), st) != 0 || !S_ISREG(st->st_mode) || st->st_dev != walk.st.st_dev ||
      st->st_ino != walk.st.st_ino || (walk.owner_needed && st->st_uid != *walk.owner_needed)) {
    return {};
  }
  const int status = ::fcntl(Fd(file), F_GETFL);
  if (status == -1 || ::fcntl(Fd(file), F_SETFL, status & ~O_NONBLOCK) == -1) return {};
  return file;
}

// A stream over the entries of the directory opened (O_PATH) as `dir`; null on an error.
std::unique_ptr<DIR, int (*)(DIR*)> OpenStream(const File& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> stream(nullptr, ::closedir);
  const int fd = ::openat(Fd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return stream;
  stream.reset(::fdopendir(fd));
  if (!stream) ::close(fd);
  return stream;
}

// Extended attributes by name.
using Attributes = std::map<std::string, std::string>;

// The value of the extended attribute `name` of the open file `fd`; nothing on an error,
// with errno telling it (ENODATA: the file has no such attribute).
std::optional<std::string> AttributeValue(int fd, const std::string& name) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size <= 0) return size == 0 ? std::optional<std::string>("") : std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    // It grew between the two calls.
    if (errno != ERANGE) return std::nullopt;
  }
}

// Every extended attribute of the open file `fd` that this process may see; none where the
// file system keeps none. Nothing when one that is listed cannot be read.
std::optional<Attributes> AttributesOf(int fd) {
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? std::optional<Attributes>(Attributes()) : std::nullopt;
    if (size == 0) return Attributes();
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd, names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE) return std::nullopt;
  }
  Attributes attributes;
  std::size_t from = 0;
  while (from < names.size()) {
    std::size_t end = names.find('\0', from);
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(from, end - from);
    from = end + 1;
    if (name.empty()) continue;
    std::optional<std::string> value = AttributeValue(fd, name);
    if (!value) {
      // Removed since it was listed.
      if (errno == ENODATA) continue;
      return std::nullopt;
    }
    attributes.emplace(name, std::move(*value));
  }
  return attributes;
}

// Gives the staging file exactly what the file it replaces has: owner and group (best
// effort: only root may give a file away), extended attributes (the ACL among them) and
// permission bits. Attributes that the staging file got by itself and the file lacks, such
// as an ACL inherited from the directory's default ACL, are removed: a rewrite never widens
// access. False when an attribute of the file cannot be carried over. The permission bits are
// set last: a change of owner clears the set-user-ID bit, and setting the mode brings the
// ACL's mask entry to what it was in the file, as it was when the file got its mode.
bool CopyOwnerAttributesAndMode(const File& original, const File& staging,
                                const struct stat& original_st) {
  if (::fchown(Fd(staging), original_st.st_uid, original_st.st_gid) != 0) {
    (void)::fchown(Fd(staging), static_cast<uid_t>(-1), original_st.st_gid);
  }
  const std::optional<Attributes> wanted = AttributesOf(Fd(original));
  if (!wanted || wanted->count(kCapabilityAttribute) != 0) return false;
  const std::optional<Attributes> present = AttributesOf(Fd(staging));
  if (!present) return false;
  for (const auto& entry : *present) {
    if (wanted->count(entry.first) == 0 && ::fremovexattr(Fd(staging), entry.first.c_str()) != 0 &&
        errno != ENODATA) {
      return false;
    }
  }
  for (const auto& [name, value] : *wanted) {
    const auto own = present->find(name);
    if (own != present->end() && own->second == value) continue;
    if (::fsetxattr(Fd(staging), name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return ::fchmod(Fd(staging), original_st.st_mode & 07777) == 0;
}

// Creates a temporary file for the target `name` in the directory `dir`, readable and
// writable by its owner alone until it gets the target's permissions; fills `staging` with
// its name.
File CreateStaging(const File& dir, const std::string& name, std::string* staging) {
  const std::string stem = StagingStem(name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = kStagingPrefix + stem + "-" + RandomDigits() + kWritingSuffix;
    File file(::openat(Fd(dir), candidate.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
    if (file.IsOpen()) {
      *staging = std::move(candidate);
      return file;
    }
    if (errno != EEXIST) return file;
  }
  return {};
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

// Whether `name` in the directory `dir` (not following a link) is still what `read_as` says.
bool StillAsRead(int dir, const std::string& name, const FileStamp& read_as) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT && !read_as.exists;
  }
  return S_ISREG(st.st_mode) && StampFrom(st) == read_as;
}

// Moves `from` to `to`, both in the directory `dir`, only if nothing is at `to`; false,
// leaving both as they were, otherwise (errno EEXIST) or on any error.
bool RenameNoReplace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot refuse to replace in a rename: a new hard link can only be made
  // where no name is.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return false;
  ::unlinkat(dir, from.c_str(), 0);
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
  const uid_t user = ::geteuid();
  const FoundDirectory found = FindDirectory(dir, user);
  if (found.outcome != Outcome::kFound) {
    // Nothing there, or not a directory: there are no such files to list. Behind a link
    // that may not be followed, or a path that cannot be walked, there may be.
    listing.complete = found.outcome == Outcome::kMissing;
    return listing;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> stream = OpenStream(*found.dir.file);
  if (!stream) {
    listing.complete = false;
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
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
      // A link that may not be followed is listed all the same: reading it is refused, which
      // tells that the file it names may still need correcting.
      const Walk walk = Follow(found.dir, name, true, user, found.owner_needed);
      const bool regular = walk.outcome == Outcome::kFound && S_ISREG(walk.st.st_mode);
      if (!regular && walk.outcome != Outcome::kRefused) continue;
    } else if (type != DT_REG) {
      continue;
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
  // touched. A file that another run has written and closed but not yet renamed (it waits
  // for its batch's flush) may be removed; that costs no data: that run's rename then fails
  // and leaves its target with the old content.
  const FoundDirectory found = FindDirectory(dir, ::geteuid());
  if (found.outcome != Outcome::kFound) return;
  const int dir_fd = Fd(*found.dir.file);
  std::vector<std::string> names;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> stream = OpenStream(*found.dir.file);
    if (!stream) return;
    while (const dirent* entry = ::readdir(stream.get())) {
      if (ParseStagingName(entry->d_name)) names.emplace_back(entry->d_name);
    }
  }
  for (const std::string& name : names) {
    const std::optional<StagingName> staging = ParseStagingName(name);
    const File file(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (!file.IsOpen() || ::fstat(Fd(file), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (::flock(Fd(file), LOCK_EX | LOCK_NB) != 0) continue;
    // The name must still be the file that was found abandoned.
    struct stat named {};
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      continue;
    }
    if (!staging->target.empty()) {
      // A target that is there holds its whole old or its whole new content.
      struct stat target {};
      if (::fstatat(dir_fd, staging->target.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) continue;
        // Gone, where the file system's replacing rename is a removal and a rename and the
        // system stopped between them: the complete new content is all there is.
        if (staging->complete &&
            (RenameNoReplace(dir_fd, name, staging->target) || errno != EEXIST)) {
          continue;
        }
      }
    }
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<FileStamp> RegularFileStamp(const std::string& path) {
  const Walk walk = FollowPath(path, true);
  if (walk.outcome == Outcome::kMissing) return FileStamp();
  if (walk.outcome != Outcome::kFound || !S_ISREG(walk.st.st_mode)) return std::nullopt;
  return StampFrom(walk.st);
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
  const Walk walk = FollowPath(path, true);
  if (walk.outcome != Outcome::kFound || !S_ISREG(walk.st.st_mode)) return {};
  struct stat st {};
  return OpenFound(walk, O_RDONLY, &st);
}

bool StampOf(const File& file, FileStamp* stamp) {
  struct stat st {};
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
  if (directory && directory->IsOpen()) ::unlinkat(Fd(*directory), BaseName(staging).c_str(), 0);
}

bool BeginReplacement(const std::string& path, std::uint64_t size,
                      const std::optional<FileStamp>& read_as, Replacement* replacement) {
  // A link stays as it is and the file it leads to gets the new content; a link that leads
  // nowhere is left alone rather than replaced by a file.
  Walk walk = FollowPath(path, true);
  const bool exists = walk.outcome == Outcome::kFound;
  if (!exists && (walk.outcome != Outcome::kMissing || !walk.dir.file || walk.links > 0))
    return false;
  // A file that came or went since the read is another program's now.
  if (read_as && read_as->exists != exists) return false;
  replacement->read_as = read_as;
  replacement->directory = walk.dir.file;
  replacement->target = Join(walk.dir.path, walk.name);
  File existing;
  struct stat original {};
  if (exists) {
    // Opening for writing is the one check that covers every reason a file may not be
    // written. It must come first: a rename would replace even a read-only file.
    existing = OpenFound(walk, O_WRONLY, &original);
    if (!existing.IsOpen() || (read_as && StampFrom(original) != *read_as)) return false;
    if (original.st_nlink > 1) {
      // In place, a text of another length would pass through states that are neither
      // its old content nor its new one.
      if (static_cast<std::uint64_t>(original.st_size) != size) return false;
      replacement->file = std::move(existing);
      return true;
    }
  }

  std::string staging;
  File file = CreateStaging(*walk.dir.file, walk.name, &staging);
  if (!file.IsOpen()) return false;
  replacement->file = std::move(file);
  replacement->staging = Join(walk.dir.path, staging);
  // A file system without flock only costs the guard against a concurrent clean-up, which
  // could at worst make this replacement fail; a lock that another process holds already
  // means such a clean-up is at work on this very file.
  if (::flock(Fd(replacement->file), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  if (exists) return CopyOwnerAttributesAndMode(existing, replacement->file, original);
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
  const int dir = Fd(*replacement->directory);
  const std::string target = BaseName(replacement->target);
  // Its content is on disk: from now on the temporary file says that it is complete, so that
  // a later run may put it in its target's place should the target be gone.
  const std::string writing = BaseName(replacement->staging);
  const std::string complete = writing.substr(0, writing.size() - kSuffixLength) + kCompleteSuffix;
  if (!RenameNoReplace(dir, writing, complete)) return false;
  replacement->staging.replace(replacement->staging.size() - kSuffixLength, kSuffixLength,
                               kCompleteSuffix);
  const std::optional<FileStamp>& read_as = replacement->read_as;
  if (read_as && !StillAsRead(dir, target, *read_as)) return false;
  const bool moved = read_as && !read_as->exists
                         ? RenameNoReplace(dir, complete, target)
                         : ::renameat(dir, complete.c_str(), dir, target.c_str()) == 0;
  if (!moved) return false;
  replacement->staging.clear();
  return true;
}

bool AddToFlush(const File& file, FlushSet* set) {
  struct stat st {};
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
