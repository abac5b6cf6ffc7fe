#include "support/files_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.h"

namespace datafix::testing {

std::string FileIdentity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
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

void SetReadOnly(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove, error);
  EXPECT_FALSE(error) << path << ": " << error.message();
}

void Hide(const std::filesystem::path& path) {
  EXPECT_EQ(path.filename().string().front(), '.') << "no name but a dot's hides " << path;
}

}  // namespace datafix::testing
