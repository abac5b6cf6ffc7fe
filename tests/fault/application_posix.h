#ifndef DATAFIX_TESTS_FAULT_APPLICATION_POSIX_H_
#define DATAFIX_TESTS_FAULT_APPLICATION_POSIX_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fault/fixture.h"
#include "support/process.h"

// An application directory with the built tool in it, and the checks that the tool kept
// every byte of it, for the tests that make the tool's world go wrong around it.
namespace datafix::testing {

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
  ::testing::AssertionResult EachFileOldOrNew() const {
    return EachFileHolds(dir_, fixture_, true, true);
  }
  // Each file holds its whole new content.
  ::testing::AssertionResult EachFileNew() const {
    return EachFileHolds(dir_, fixture_, false, true);
  }
  // Each file holds its old content.
  ::testing::AssertionResult EachFileOld() const {
    return EachFileHolds(dir_, fixture_, true, false);
  }
  // The number of files whose content is the new one and differs from the old.
  int CorrectedCount() const { return testing::CorrectedCount(dir_, fixture_); }
  // The exit status that tells what is left undone in the files as they are now.
  int StatusLeft() const { return testing::StatusLeft(dir_, fixture_); }
  // Nothing is in the directory but the tool, the fixture's files and their directories,
  // with the exception of temporary files of the tool when `staging_allowed`.
  ::testing::AssertionResult NothingElse(bool staging_allowed = false) const {
    return testing::NothingElse(dir_, fixture_, "datafix", staging_allowed);
  }

 private:
  std::filesystem::path dir_;
  Fixture fixture_;
};

// What InterruptEachCall did: how many calls it interrupted, and of which functions.
struct Interruptions {
  int points = 0;
  std::set<std::string> functions;
};

// Lays `fixture` out afresh in `dir`, which must not exist, with the tool, for each call of
// the tool's run in turn, gives `prepare` the directory, and runs the tool with the fault
// library doing `action` (its DATAFIX_FAULT_ACTION and the rest) at that call, and `always`
// (DATAFIX_FAULT_LACKING, say) in this and every other run; `kills` says that the process
// then dies, and otherwise it must go on and say in its exit status whatever it left. Each
// file must then hold its whole old or its whole new content, and the next run, unfaulted,
// must finish the work and leave no temporary file. Ends at the first call the run never
// reaches, or at the first failure.
Interruptions InterruptEachCall(
    const std::filesystem::path& dir, const Fixture& fixture,
    const std::vector<std::string>& action, bool kills, const std::vector<std::string>& always = {},
    const std::function<void(const std::filesystem::path&)>& prepare = {});

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_FAULT_APPLICATION_POSIX_H_
