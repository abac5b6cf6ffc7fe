/*
 * Answers questions about files through POSIX calls, changes their permissions and runs helper
 * commands. The lookups use lstat and the l-variants of the attribute calls, so a symbolic link is
 * described itself and not its target. FileIdentity and LinkCount take a failed lookup as an
 * answer, while StatOf records a test failure and returns a zeroed structure.
 */
#include "support/files_posix.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include "support/files.h"

namespace datafix::testing {

std::string FileIdentity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // An inode number is unique only within its file system, hence the device before it: device 5
  // and inode 12 give "5:12".
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

unsigned LinkCount(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_nlink) : 0;
}

struct stat StatOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::optional<std::map<std::string, std::string>> ExtendedAttributes(
    const std::filesystem::path& path) {
  std::map<std::string, std::string> attributes;
  std::string names(65536, '\0');
  const ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  if (size < 0) {
    // Only a file system without attributes may refuse the list; another error fails the test and
    // still gives nothing.
    EXPECT_EQ(errno, ENOTSUP) << path;
    return std::nullopt;
  }
  names.resize(static_cast<std::size_t>(size));
  // Each name ends with a null byte that `size` counts: "user.a" and "user.b" take 14 bytes, and
  // `from` goes 0, 7, 14.
  for (std::size_t from = 0; from < names.size();) {
    const std::size_t end = names.find('\0', from);
    const std::string name = names.substr(from, end - from);
    from = end + 1;
    std::string value(65536, '\0');
    const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    EXPECT_GE(length, 0) << path << " " << name;
    value.resize(static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
    attributes.emplace(name, value);
  }
  return attributes;
}

int RunCommand(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow the strings of `argv`, which outlive the call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void SetReadOnly(const std::filesystem::path& path) {
  std::error_code error;
  // Only the write bits go: 0644 becomes 0444, and 0755 becomes 0555.
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove, error);
  EXPECT_FALSE(error) << path << ": " << error.message();
}

void Hide(const std::filesystem::path& path) {
  // Nothing is changed on disk; this checks that the caller chose a name that is hidden already.
  EXPECT_EQ(path.filename().string().front(), '.') << "no name but a dot's hides " << path;
}

}  // namespace datafix::testing
