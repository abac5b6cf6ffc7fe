// The tool stopped dead, or refused by the system, at each file-system call of its run in
// turn: no file may then hold anything but its whole old or its whole new content, and the
// next run must finish the work and leave no temporary file behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "fault/application.h"
#include "support/files.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::LargeFixture;
using testing::TempDir;

struct Interruption {
  const char* name;
  // What the fault library is to do at the chosen call.
  std::vector<std::string> action;
  // Whether the process then dies; otherwise it must go on and end as usual.
  bool kills;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const Interruption& row, std::ostream* out) { *out << row.name; }

class InterruptedRun : public ::testing::TestWithParam<Interruption> {};

TEST_P(InterruptedRun, LeavesEachFileOldOrNewAndTheNextRunFinishes) {
  const Interruption& interruption = GetParam();
  const testing::Fixture fixture = LargeFixture();
  const TempDir scratch;
  // Where the system allows, a tmpfs spares the disk hundreds of runs' flushes of 4 MiB.
  const testing::Tmpfs tmpfs(scratch.path() / "tmpfs", "size=256m");
  const fs::path root = tmpfs.mounted() ? scratch.path() / "tmpfs" : scratch.path();
  const int points =
      testing::InterruptEachCall(root / "app", fixture, interruption.action, interruption.kills);
  // Every unit file takes several calls; far fewer points would mean that the fault library
  // was not at work.
  EXPECT_GT(points, 4 * static_cast<int>(fixture.files.size()));
  std::printf("%s: %d calls interrupted in turn\n", interruption.name, points);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, InterruptedRun,
    // Killed at every call but those that only look a file up (O_PATH), since such a call
    // falls between the same two changes on disk as the call before it.
    ::testing::Values(Interruption{"Killed",
                                   {"DATAFIX_FAULT_ACTION=kill",
                                    "DATAFIX_FAULT_CALLS=open,write,sync,rename,unlink,close"},
                                   true},
                      Interruption{"FailedWithEIO",
                                   {"DATAFIX_FAULT_ACTION=fail", "DATAFIX_FAULT_ERRNO=5"},
                                   false}),
    [](const ::testing::TestParamInfo<Interruption>& param) { return param.param.name; });

}  // namespace
}  // namespace datafix
