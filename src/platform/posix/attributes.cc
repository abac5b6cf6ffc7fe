// Carrying a file's owner, group, extended attributes and permission bits over to the
// temporary file that replaces it.

#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>

#include "platform/platform.h"
#include "platform/posix/internal.h"

namespace datafix::platform {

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

}  // namespace

namespace detail {

bool CopyOwnerAttributesAndMode(const File& original, const File& staging,
                                const struct stat& original_st) {
  struct stat own {};
  if (::fstat(Fd(staging), &own) != 0) return false;
  const mode_t mode = original_st.st_mode & 07777;
  // Whether the mode may have changed since `own` was taken: a change of owner clears the
  // set-user-ID bit, and setting an ACL sets the group bits.
  bool touched = false;
  if (own.st_uid != original_st.st_uid || own.st_gid != original_st.st_gid) {
    if (::fchown(Fd(staging), original_st.st_uid, original_st.st_gid) != 0 &&
        own.st_gid != original_st.st_gid) {
      (void)::fchown(Fd(staging), static_cast<uid_t>(-1), original_st.st_gid);
    }
    touched = true;
  }
  const std::optional<Attributes> wanted = AttributesOf(Fd(original));
  if (!wanted || wanted->count(kCapabilityAttribute) != 0) return false;
  const std::optional<Attributes> present = AttributesOf(Fd(staging));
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

bool GiveNewFileMode(const File& staging, mode_t mode) {
  struct stat own {};
  if (::fstat(Fd(staging), &own) != 0) return false;
  if ((own.st_mode & 07777) == mode || ::fchmod(Fd(staging), mode) == 0) return true;
  // No file was there to keep anything of; a file system that keeps no modes gives the new
  // file the one every file there shows.
  return KeepsNoModes(errno);
}

}  // namespace detail

}  // namespace datafix::platform
