// Paths: the program's directory, and walking a path one name at a time through
// descriptors, deciding at each link whether it may be followed.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace datafix::platform {

using detail::Directory;
using detail::DirName;
using detail::Fd;
using detail::FollowPath;
using detail::Outcome;
using detail::StampFrom;
using detail::Walk;

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// The directory at `path` (the root or the working directory), shown as `shown`; nothing when
// it cannot be opened.
std::optional<Directory> OpenDirectory(const char* path, const char* shown) {
  Directory dir;
  dir.file = std::make_shared<const File>(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.file->IsOpen() || ::fstat(Fd(*dir.file), &dir.st) != 0) return std::nullopt;
  dir.path = shown;
  return dir;
}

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

}  // namespace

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
