#ifndef DATAFIX_TESTS_SUPPORT_FILES_H_
#define DATAFIX_TESTS_SUPPORT_FILES_H_

#include <filesystem>
#include <string>

namespace datafix::testing {

// A fresh directory under the system's temporary directory, removed with all it holds
// when this goes out of scope.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory, as the code under test takes paths.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The bytes of a file; fails the current test when it cannot be read.
std::string ReadBytes(const std::filesystem::path& path);

// Creates or overwrites a file with exactly `bytes`.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

// The names of everything in `dir`, sorted.
std::string ListNames(const std::filesystem::path& dir);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_SUPPORT_FILES_H_
