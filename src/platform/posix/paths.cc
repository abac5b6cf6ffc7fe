// Paths: the program's directory, the names in a path, the last walk of a path kept for the
// write that follows its read, and opening what a walk found (walk.cc walks).

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace datafix::platform {

using detail::DirName;
using detail::FollowPath;
using detail::Outcome;
using detail::StampFrom;
using detail::Walk;

namespace detail {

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

std::string Join(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir.empty() ? "/" : dir;
  return dir + "/" + name;
}

namespace {

// The last walk of a path that found something, as RecentWalk gives it again.
struct RecentPath {
  std::string path;
  Walk walk;
};

RecentPath& Recent() {
  // Never destroyed: the kernel closes its descriptor at exit, after everything else.
  static RecentPath& recent = *new RecentPath;
  return recent;
}

}  // namespace

uid_t ProcessUser() {
  static const uid_t user = ::geteuid();
  return user;
}

Walk FollowPath(const std::string& path, bool follow_last) {
  const uid_t user = ProcessUser();
  const FoundDirectory parent = FindDirectory(DirName(path), user);
  if (parent.outcome != Outcome::kFound) {
    Walk walk;
    walk.outcome = parent.outcome;
    return walk;
  }
  Walk walk = Follow(parent.dir, BaseName(path), follow_last, user, parent.owner_needed);
  if (follow_last) {
    RecentPath& recent = Recent();
    recent.path = walk.outcome == Outcome::kFound ? path : std::string();
    recent.walk = walk;
    recent.walk.reused = true;
  }
  return walk;
}

Walk RecentWalk(const std::string& path) {
  const RecentPath& recent = Recent();
  if (!path.empty() && recent.path == path) return recent.walk;
  return FollowPath(path, true);
}

File OpenDirectly(const std::string& path, bool* settled) {
  *settled = false;
  const FoundDirectory parent = FindDirectory(DirName(path), ProcessUser());
  const std::string name = BaseName(path);
  if (parent.outcome != Outcome::kFound || name.empty() || name == "." || name == "..") return {};
  File file(::openat(Fd(*parent.dir.file), name.c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!file.IsOpen()) {
    *settled = errno == ENOENT;
    return file;
  }
  Walk walk;
  walk.outcome = Outcome::kFound;
  walk.dir = parent.dir;
  walk.name = name;
  walk.owner_needed = parent.owner_needed;
  if (::fstat(Fd(file), &walk.st) != 0) return {};
  *settled = true;
  if (!S_ISREG(walk.st.st_mode) || (walk.owner_needed && walk.st.st_uid != *walk.owner_needed)) {
    return {};
  }
  RememberStatus(Fd(file), walk.st, true, false);
  walk.reused = true;
  Recent() = RecentPath{path, std::move(walk)};
  return file;
}

File OpenFound(const Walk& walk, int flags, struct stat* st) {
  File file(::openat(Fd(*walk.dir.file), walk.name.c_str(),
                     flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!file.IsOpen()) return file;
  if (::fstat(Fd(file), st) != 0 || !S_ISREG(st->st_mode) || st->st_dev != walk.st.st_dev ||
      st->st_ino != walk.st.st_ino || (walk.owner_needed && st->st_uid != *walk.owner_needed)) {
    return {};
  }
  const int access = flags & O_ACCMODE;
  RememberStatus(Fd(file), *st, access != O_WRONLY, access != O_RDONLY);
  return file;
}

}  // namespace detail

const char kPathSeparator[] = "/";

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

std::optional<std::string> VirtualStoreDir(const std::string& /*program_dir*/) {
  // Only Windows keeps per-user copies of an application's files.
  return std::nullopt;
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

}  // namespace datafix::platform
