#ifndef DATAFIX_TESTS_SUPPORT_FILES_H_
#define DATAFIX_TESTS_SUPPORT_FILES_H_

#include <filesystem>
#include <map>
#include <string>

namespace datafix::testing {

// A fresh directory under the system's temporary directory, removed with all it holds
// when this goes out of scope.
class TempDir {
 public:
  TempDir();
  // The directory `path`, made with any missing parents for one test, which must not find it
  // there already. Only it is removed: the parents stay.
  explicit TempDir(std::filesystem::path path);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` (UTF-8) inside the directory, as the code under test takes paths:
  // UTF-8 on every platform.
  std::string operator/(const std::string& name) const {
    return (path_ / std::filesystem::u8path(name)).u8string();
  }

 private:
  std::filesystem::path path_;
};

// The bytes of a file; fails the current test when it cannot be read.
std::string ReadBytes(const std::filesystem::path& path);

// Creates or overwrites a file with exactly `bytes`.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

// Every regular file below `root` by its relative path ("/" between names), with its bytes.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root);

// Copies the program `program` to `to` with its bytes alone, which every file system takes,
// and makes the copy executable for everyone where the file system keeps permissions (FAT
// keeps none, and gives every file them all).
void CopyProgram(const std::filesystem::path& program, const std::filesystem::path& to);

// The names of everything in `dir` in UTF-8, sorted.
std::string ListNames(const std::filesystem::path& dir);

// What tells the file at `path` from every other file on the system (a rename or a
// replacement gives a name another one); the empty string when there is no such file.
std::string FileIdentity(const std::filesystem::path& path);

// How many names the file at `path` has; 0 when there is no such file.
unsigned LinkCount(const std::filesystem::path& path);

// Makes the file at `path` read-only as the platform knows it: on Windows it gets the
// read-only attribute, which binds every user; elsewhere it loses its write permissions, which
// bind every user but root (see RestrictedUser).
void SetReadOnly(const std::filesystem::path& path);

// Makes the file at `path` hidden as the platform knows it: on Windows it gets the hidden
// attribute; elsewhere its name must start with a dot.
void Hide(const std::filesystem::path& path);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_SUPPORT_FILES_H_
