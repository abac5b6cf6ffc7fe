// The shipped datafix.exe ended at once, or refused by the system, at each file-system call
// of its run in turn: no file may then hold anything but its whole old or its whole new
// content, the exit status must say what is left, and the next run must finish the work
// and leave no temporary file behind.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "fault/application_win32.h"
#include "support/files.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::Application;
using testing::FaultAction;
using testing::TempDir;

struct Interruption {
  const char* name;
  FaultAction action;
  // The error of a failed call.
  DWORD error;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const Interruption& row, std::ostream* out) { *out << row.name; }

class InterruptedRun : public ::testing::TestWithParam<Interruption> {};

TEST_P(InterruptedRun, LeavesEachFileOldOrNewAndTheNextRunFinishes) {
  const Interruption& interruption = GetParam();
  const bool kills = interruption.action != FaultAction::kFail;
  const testing::Fixture fixture = testing::EveryKindFixture();
  const TempDir scratch;
  int points = 0;
  // How many of the calls interrupted were of each function, for the figures.
  std::map<std::string, int> points_by_function;
  std::string imports;
  for (std::int64_t at = 1;; ++at) {
    ASSERT_LT(at, 10000) << "the fault library never let the run end";
    const Application app(scratch.path() / "app", fixture);
    const testing::FaultyRun faulty =
        app.RunWithFault({at, interruption.action, interruption.error});
    ASSERT_TRUE(faulty.installed) << faulty.run.output;
    EXPECT_EQ(faulty.run.output, "");
    if (!faulty.reached) {
      // The run made fewer calls than `at`: nothing went wrong in it.
      EXPECT_EQ(faulty.run.exit_code, 0);
      EXPECT_TRUE(app.EachFileNew());
      EXPECT_TRUE(app.NothingElse());
      imports = faulty.imports;
      break;
    }
    ++points;
    ++points_by_function[faulty.reached_function];
    const std::string call = "call " + std::to_string(at) + " (" + faulty.reached_function + ")";
    if (kills) {
      EXPECT_EQ(faulty.run.exit_code, static_cast<int>(testing::kKilledExitCode)) << call;
    } else {
      // Whatever is left is said. A bit may also stand for a file that holds its new content
      // but could not be confirmed on disk (written in place, then its flush failed).
      EXPECT_TRUE(faulty.run.exit_code >= 0 && faulty.run.exit_code <= 3)
          << call << ": exit status " << faulty.run.exit_code;
      EXPECT_EQ(app.StatusLeft() & ~faulty.run.exit_code, 0) << call;
    }
    EXPECT_TRUE(app.EachFileOldOrNew()) << call;
    // A temporary file may stay when the process died, or when its removal was what failed.
    EXPECT_TRUE(app.NothingElse(/*staging_allowed=*/true)) << call;

    const testing::ProgramRun next = app.Run();
    EXPECT_EQ(next.exit_code, 0) << "after " << call;
    EXPECT_TRUE(app.EachFileNew()) << "after " << call;
    EXPECT_TRUE(app.NothingElse()) << "after " << call;
    fs::remove_all(app.dir());
  }
  // Every unit file takes several calls; far fewer points would mean that the fault library
  // was not at work.
  EXPECT_GT(points, 4 * static_cast<int>(fixture.files.size()));
  std::string by_function;
  for (const auto& [function, count] : points_by_function) {
    by_function += (by_function.empty() ? "" : ", ") + function + " " + std::to_string(count);
  }
  std::printf("%s: %d calls interrupted in turn: %s\ncounted functions imported: %s\n",
              interruption.name, points, by_function.c_str(), imports.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, InterruptedRun,
    ::testing::Values(
        Interruption{"KilledBeforeTheCall", FaultAction::kKillBefore, 0},
        Interruption{"KilledAfterTheCall", FaultAction::kKillAfter, 0},
        Interruption{"FailedWithDiskFull", FaultAction::kFail, ERROR_DISK_FULL},
        Interruption{"FailedWithAccessDenied", FaultAction::kFail, ERROR_ACCESS_DENIED},
        Interruption{"FailedWithSharingViolation", FaultAction::kFail, ERROR_SHARING_VIOLATION},
        Interruption{"FailedWithLockViolation", FaultAction::kFail, ERROR_LOCK_VIOLATION}),
    [](const ::testing::TestParamInfo<Interruption>& param) { return param.param.name; });

}  // namespace
}  // namespace datafix
