// Walking a path one name at a time through descriptors, deciding at each link whether it may
// be followed.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace datafix::platform::detail {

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

// `walk`, ended on the file `name` in `dir`, whose status is `st`, where it is not a link to
// follow.
Walk FoundAt(Walk walk, Directory dir, const std::string& name, const struct stat& st) {
  walk.outcome = Outcome::kFound;
  walk.dir = std::move(dir);
  walk.name = name;
  walk.st = st;
  return RefusedUnlessOwned(std::move(walk));
}

// Goes on through the link opened (O_PATH) as `link`, whose status is `st`, found in `dir` on
// `walk` by `user`: its text goes to the front of `rest`, and `from_root` says whether it starts
// at the root. False where the walk ends here, as `walk` then says.
bool TakeLink(const File& link, const struct stat& st, const Directory& dir, uid_t user, Walk* walk,
              std::deque<std::string>* rest, bool* from_root) {
  if (++walk->links > kMaxLinks) return false;
  if (st.st_uid != 0 && st.st_uid != user && st.st_uid != dir.st.st_uid) {
    if (walk->owner_needed && *walk->owner_needed != st.st_uid) {
      walk->outcome = Outcome::kRefused;
      return false;
    }
    walk->owner_needed = st.st_uid;
  }
  const std::optional<std::string> target = ReadLink(link);
  if (!target) return false;
  if (target->empty()) {
    walk->outcome = Outcome::kMissing;
    return false;
  }
  PushComponents(*target, rest);
  *from_root = (*target)[0] == '/';
  return true;
}

}  // namespace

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
    if (last && !link) return FoundAt(std::move(walk), std::move(dir), name, st);
    // A link, or a directory to go into: what is decided on must be what is used, so it is
    // opened, and looked at again through the descriptor.
    File object(::openat(Fd(*dir.file), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!object.IsOpen() || ::fstat(Fd(object), &st) != 0) {
      if (errno == ENOENT) walk.outcome = Outcome::kMissing;
      return walk;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!TakeLink(object, st, dir, user, &walk, &rest, &from_root)) return walk;
      continue;
    }
    // No longer a link: replaced since it was looked at.
    if (last) return FoundAt(std::move(walk), std::move(dir), name, st);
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

}  // namespace datafix::platform::detail
