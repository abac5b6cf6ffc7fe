// The built tool on each file system an application's directory may be on, each made and
// mounted by the test: it must do there what it does on the machine's own temporary
// directory, byte for byte, and keep every file whole when it is killed at any call.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fault/application.h"
#include "fault/fixture.h"
#include "filesystems/mounted_posix.h"
#include "filesystems/same_run.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::MountedFileSystem;

// The directory of this test's image and mount, in the build directory, named after the file
// system and the process. Those of processes that no longer run, killed before they could
// remove theirs, are removed here: their mounts went with them.
fs::path WorkFor(const std::string& name) {
  const fs::path base = DATAFIX_FILESYSTEMS_WORK;
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(base, ignored)) {
    const std::string left = entry.path().filename().string();
    const long owner = std::strtol(left.substr(left.rfind('-') + 1).c_str(), nullptr, 10);
    if (owner > 0 && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) {
      fs::remove_all(entry.path(), ignored);
    }
  }
  return base / (name + "-" + std::to_string(::getpid()));
}

class OnFileSystem : public ::testing::TestWithParam<std::string> {};

TEST_P(OnFileSystem, RunsAsOnTheTemporaryDirectory) {
  const MountedFileSystem mounted(GetParam(), WorkFor(GetParam()));
  if (!mounted.mounted()) GTEST_SKIP() << GetParam() << ": " << mounted.unavailable();
  testing::ExpectSameAsInTheTemporaryDirectory(mounted.dir());
}

TEST_P(OnFileSystem, KilledAtEachCallLeavesEachFileOldOrNewAndTheNextRunFinishes) {
  const MountedFileSystem mounted(GetParam(), WorkFor(GetParam()));
  if (!mounted.mounted()) GTEST_SKIP() << GetParam() << ": " << mounted.unavailable();
  testing::Fixture fixture = testing::EveryKindFixture();
  if (!testing::HardLinksShareContent(GetParam())) {
    for (const auto& [first, second] : fixture.hard_links) fixture.files.erase(second);
    fixture.hard_links.clear();
  }
  // Killed at every call but those that only look a file up or touch its attributes, as in the
  // fault tests.
  const testing::Interruptions interruptions = testing::InterruptEachCall(
      mounted.dir() / "app", fixture,
      {"DATAFIX_FAULT_ACTION=kill", "DATAFIX_FAULT_CALLS=open,write,sync,rename,unlink,close"},
      /*kills=*/true);
  EXPECT_GT(interruptions.points, 4 * static_cast<int>(fixture.files.size()));
  std::string functions;
  for (const std::string& function : interruptions.functions) functions += " " + function;
  std::printf("%s: %d calls interrupted in turn, of%s\n", GetParam().c_str(), interruptions.points,
              functions.c_str());
}

INSTANTIATE_TEST_SUITE_P(Each, OnFileSystem, ::testing::ValuesIn(testing::FileSystemNames()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           return param.param;
                         });

}  // namespace
}  // namespace datafix
