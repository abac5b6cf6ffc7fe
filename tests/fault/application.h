#ifndef DATAFIX_TESTS_FAULT_APPLICATION_H_
#define DATAFIX_TESTS_FAULT_APPLICATION_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

// An application directory with the built tool in it, and the checks that the tool kept
// every byte of it, for the tests that make the tool's world go wrong around it.
namespace datafix::testing {

// "кгc" typed with a Latin c, and the all-Cyrillic "кгс".
extern const std::string kLatinSymbol;
extern const std::string kCyrillicSymbol;
// What the tool adds to the list of rules.
extern const std::string kRuleEntry;

// `text` with every Latin-c unit symbol made Cyrillic, by a byte-by-byte walk of its own.
std::string Corrected(const std::string& text);

// A file's content before the tool runs, and once a run has done all its work.
struct FileStates {
  std::string before;
  std::string after;
};

// The files of an application directory by path relative to it ("Units/a.ini").
struct Fixture {
  std::map<std::string, FileStates> files;
  // Pairs of names of one file: the second is made a hard link to the first.
  std::vector<std::pair<std::string, std::string>> hard_links;
};

// Many unit files of a few bytes to a few KiB, one of 4 MiB, one with a second name outside
// "Units", one with nothing to correct, and a list of rules without the tool's rule.
Fixture LargeFixture();

// A tmpfs mounted on a new directory, in a mount namespace of this process's own so that
// nothing outside it ever sees the mount; unmounted when this goes out of scope.
class Tmpfs {
 public:
  // Mounts it on `dir` with the mount options `options` ("size=1m").
  Tmpfs(std::filesystem::path dir, const std::string& options);
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  ~Tmpfs();

  // False where this process may not mount (no root, or a sandbox that forbids it).
  bool mounted() const { return mounted_; }
  // Changes the options of the mounted file system; false when it refuses them.
  bool Remount(const std::string& options) const;

 private:
  // Each file holds its old content, where `old_allowed`, or its new one, where `new_allowed`.
  ::testing::AssertionResult EachFileHolds(bool old_allowed, bool new_allowed) const;

  std::filesystem::path dir_;
  bool mounted_ = false;
};

// The tool and `fixture` in the directory `dir`, which must not exist yet.
class Application {
 public:
  Application(std::filesystem::path dir, Fixture fixture);

  const std::filesystem::path& dir() const { return dir_; }
  const Fixture& fixture() const { return fixture_; }

  // Runs the tool from another working directory with `environment` as its environment,
  // with the fault library preloaded when `environment` is not empty.
  ProgramRun Run(std::vector<std::string> environment = {}, User user = User::kCurrent) const;

  // Each file holds its whole old content or its whole new one.
  ::testing::AssertionResult EachFileOldOrNew() const { return EachFileHolds(true, true); }
  // Each file holds its whole new content.
  ::testing::AssertionResult EachFileNew() const { return EachFileHolds(false, true); }
  // Each file holds its old content.
  ::testing::AssertionResult EachFileOld() const { return EachFileHolds(true, false); }
  // The number of files whose content is the new one and differs from the old.
  int CorrectedCount() const;
  // The exit status that tells what is left undone in the files as they are now: bit 0 for a
  // unit file, bit 1 for the list, each when it does not hold its new content.
  int StatusLeft() const;
  // Nothing is in the directory but the tool, the fixture's files and their directories,
  // with the exception of temporary files of the tool when `staging_allowed`.
  ::testing::AssertionResult NothingElse(bool staging_allowed = false) const;

 private:
  // Each file holds its old content, where `old_allowed`, or its new one, where `new_allowed`.
  ::testing::AssertionResult EachFileHolds(bool old_allowed, bool new_allowed) const;

  std::filesystem::path dir_;
  Fixture fixture_;
};

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_FAULT_APPLICATION_H_
