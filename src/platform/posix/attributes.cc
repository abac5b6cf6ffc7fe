// Carrying a file's owner, group, extended attributes and permission bits over to the
// temporary file that replaces it.

#include <errno.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace datafix::platform {

using detail::Fd;

namespace {

// The attribute that holds a file's capabilities. The kernel removes it from a file whenever
// the file is written, so a temporary file cannot keep it until its content is in.
constexpr char kCapabilityAttribute[] = "security.capability";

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

// Whether `error`, from listing a file's extended attributes, says that its file system keeps
// none at all (EOPNOTSUPP; ENOSYS from a FUSE file system without them).
bool KeepsNone(int error) { return error == EOPNOTSUPP || error == ENOSYS; }

// Whether `error`, from setting a file's mode, is the refusal of a file system that keeps no
// modes of its own: FAT through FUSE (ENOSYS), vfat for a mode outside its mount mask (EPERM),
// a FUSE file system without the call (EOPNOTSUPP). Every file there shows the same mode.
bool KeepsNoModes(int error) { return error == ENOSYS || error == EPERM || error == EOPNOTSUPP; }

// Every extended attribute of the open file `fd` that this process may see; none where the
// file system keeps none. Nothing when one that is listed cannot be read.
std::optional<Attributes> AttributesOf(int fd) {
  std::string names;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return KeepsNone(errno) ? std::optional<Attributes>(Attributes()) : std::nullopt;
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

// The inode flags (chattr) of the open file `fd` that a user may set, leaving out those the
// file system sets for itself to tell how it lays the file out; 0 where it keeps none. Nothing
// when it cannot tell.
std::optional<unsigned> InodeFlags(int fd) {
  constexpr unsigned kLayout = FS_EXTENT_FL | FS_INDEX_FL | FS_HUGE_FILE_FL | FS_INLINE_DATA_FL;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return static_cast<unsigned>(flags) & ~kLayout;
  if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) return 0u;
  return std::nullopt;
}

// Whether the directory opened (O_PATH) as `directory` has a default ACL, which new files in
// it inherit; true also where that cannot be told. Asked once per directory.
bool PassesAclOn(const std::shared_ptr<const File>& directory) {
  // Never destroyed: asked until the process ends. A weak reference tells a directory that is
  // still open from one that was closed, whatever became of its memory.
  static auto& known = *new std::vector<std::pair<std::weak_ptr<const File>, bool>>;
  known.erase(std::remove_if(known.begin(), known.end(),
                             [](const auto& entry) { return entry.first.expired(); }),
              known.end());
  for (const auto& [dir, passes] : known) {
    if (dir.lock() == directory) return passes;
  }
  // A descriptor opened with O_PATH takes no attribute calls; its name in /proc does.
  const std::string name = "/proc/self/fd/" + std::to_string(Fd(*directory));
  const bool passes = ::getxattr(name.c_str(), "system.posix_acl_default", nullptr, 0) >= 0 ||
                      (errno != ENODATA && !KeepsNone(errno));
  known.emplace_back(directory, passes);
  return passes;
}

}  // namespace

namespace detail {

bool CopyOwnerAttributesAndMode(const File& original, const File& staging,
                                const struct stat& original_st,
                                const std::shared_ptr<const File>& directory) {
  struct stat own {};
  if (::fstat(Fd(staging), &own) != 0) return false;
  RememberStatus(Fd(staging), own, false, true);
  const mode_t mode = original_st.st_mode & 07777;
  // Whether the mode may have changed since `own` was taken: a change of owner clears the
  // set-user-ID bit, and setting an ACL sets the group bits.
  bool touched = false;
  // Another owner or group would give the file's access to other users: only root may give
  // the file away, and a user only to a group of theirs.
  if (own.st_uid != original_st.st_uid || own.st_gid != original_st.st_gid) {
    const bool given = ::fchown(Fd(staging), original_st.st_uid, original_st.st_gid) == 0 ||
                       (own.st_uid == original_st.st_uid &&
                        ::fchown(Fd(staging), static_cast<uid_t>(-1), original_st.st_gid) == 0);
    if (!given) return false;
    touched = true;
  }
  // Flags such as nodump or noatime are the file's own, not its directory's; a new file may get
  // others from its directory (nocow).
  const std::optional<unsigned> flags = InodeFlags(Fd(original));
  if (!flags || flags != InodeFlags(Fd(staging))) return false;
  const std::optional<Attributes> wanted = AttributesOf(Fd(original));
  if (!wanted || wanted->count(kCapabilityAttribute) != 0) return false;
  // A new file gets attributes of its own only from a default ACL of its directory (and from
  // security modules, which give the file it replaces theirs too).
  const std::optional<Attributes> present =
      wanted->empty() && !PassesAclOn(directory) ? Attributes() : AttributesOf(Fd(staging));
  if (!present) return false;
  for (const auto& entry : *present) {
    if (wanted->count(entry.first) != 0) continue;
    if (::fremovexattr(Fd(staging), entry.first.c_str()) != 0 && errno != ENODATA) return false;
    touched = true;
  }
  for (const auto& [name, value] : *wanted) {
    const auto own_value = present->find(name);
    if (own_value != present->end() && own_value->second == value) continue;
    if (::fsetxattr(Fd(staging), name.c_str(), value.data(), value.size(), 0) != 0) return false;
    touched = true;
  }
  if (!touched && (own.st_mode & 07777) == mode) return true;
  if (::fchmod(Fd(staging), mode) == 0) return true;
  // Where the file system keeps no modes, the new file shows the one the file shows, which is
  // then all the file has.
  return KeepsNoModes(errno) && (own.st_mode & 07777) == mode;
}

bool SeesEveryAttribute() {
  // Extended attributes in the trusted namespace are listed only to a process with
  // CAP_SYS_ADMIN.
  static const bool sees = [] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
  }();
  return sees;
}

bool GiveNewFileMode(const File& staging, mode_t mode) {
  struct stat own {};
  if (::fstat(Fd(staging), &own) != 0) return false;
  RememberStatus(Fd(staging), own, false, true);
  if ((own.st_mode & 07777) == mode || ::fchmod(Fd(staging), mode) == 0) return true;
  // No file was there to keep anything of; a file system that keeps no modes gives the new
  // file the one every file there shows.
  return KeepsNoModes(errno);
}

}  // namespace detail

}  // namespace datafix::platform
