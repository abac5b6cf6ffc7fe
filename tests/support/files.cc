/*
 * Gives tests directories that clean up after themselves, and reads, writes, copies and lists
 * files. TempDir makes its directory when constructed, and its destructor removes the tree.
 * ReadBytes and WriteBytes carry contents as binary strings; Snapshot and CopyProgram build on
 * them, so a file that cannot be opened fails the test there too.
 */
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace datafix::testing {

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (;;) {
    path_ = fs::temp_directory_path() / ("datafix-test-" + std::to_string(random()));
    // False means that the directory exists already, perhaps from a test running at the same time,
    // so another number is drawn; other errors throw.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::TempDir(fs::path path) : path_(std::move(path)) {
  fs::create_directories(path_.parent_path());
  EXPECT_TRUE(fs::create_directory(path_)) << path_ << " is there already";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests take permissions away; give them back so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Changing permissions follows a link and could reach a file outside the directory.
    if (!it->is_symlink(ignored)) {
      // The iterator enters a directory only at its next increment, so rights added here are in
      // place before it is opened.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(in.is_open()) << path;
  // One read of the whole length: the fault tests read files of several MiB hundreds of times.
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Keeps only what was read, should the file have become shorter than its measured length.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so a link to a file has to be ruled out separately.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[fs::relative(entry.path(), root).generic_u8string()] = ReadBytes(entry.path());
    }
  }
  return files;
}

void CopyProgram(const fs::path& program, const fs::path& to) {
  WriteBytes(to, ReadBytes(program));
  std::error_code ignored;
  fs::permissions(to,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ignored);
}

std::string ListNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().u8string());
  }
  std::sort(names.begin(), names.end());
  std::string joined;
  // Names "b" and "a" give "a b"; an empty directory gives the empty string.
  for (const std::string& name : names) joined += (joined.empty() ? "" : " ") + name;
  return joined;
}

}  // namespace datafix::testing
