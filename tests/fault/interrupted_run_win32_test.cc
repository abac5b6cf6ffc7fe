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
      // Exactly what is left is said, and where the failed call was a flush, or a write or
      // close of a file written in place, the bit of that file too, although it reads back new.
      EXPECT_EQ(faulty.run.exit_code & app.StatusForFailed(faulty), app.StatusForFailed(faulty))
          << call << " on " << faulty.reached_file;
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

// A volume on which the tool is ended or refused at one call, and then, where it was ended,
// the user removes each file that the run left there.
struct RemovedAfterFault {
  const char* name;
  FaultAction action;
  DWORD error;
  // Whether the volume plays FAT32, whose rename over a file is a removal and a rename.
  bool fat;
};

// Names the row in test listings.
void PrintTo(const RemovedAfterFault& row, std::ostream* out) { *out << row.name; }

class FaultThenRemoved : public ::testing::TestWithParam<RemovedAfterFault> {};

// A file removed on purpose never comes back; one that a rename lost does, with its new
// content. The one exception is the moment between the two renames where a rename may lose
// its target: a file removed then cannot be told from one lost.
TEST_P(FaultThenRemoved, BringsBackOnlyWhatARenameLost) {
  const RemovedAfterFault& row = GetParam();
  const bool kills = row.action != FaultAction::kFail;
  const std::string unit = "Force=1 " + testing::kLatinSymbol + "\r\n";
  const std::string list = "old^>>new^_|";
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {unit, testing::Corrected(unit)};
  fixture.files["Units/b.ini"] = {unit, testing::Corrected(unit)};
  fixture.files["Re.txt"] = {list, list + testing::kRuleEntry};
  const TempDir scratch;
  int lost = 0;
  int between_renames = 0;
  std::int64_t at = 1;
  for (;; ++at) {
    ASSERT_LT(at, 1000) << "the fault library never let the run end";
    const std::string call = "call " + std::to_string(at);
    const Application app(scratch.path() / "app", fixture);
    testing::FaultPlan plan{at, row.action, row.error};
    plan.play_fat = row.fat;
    // So that the unit files too are replaced, as by a run that may read auditing entries,
    // rather than written in place.
    plan.audit_readable = true;
    const testing::FaultyRun faulty = app.RunWithFault(plan);
    ASSERT_TRUE(faulty.installed) << faulty.run.output;
    if (!faulty.reached) {
      EXPECT_EQ(faulty.run.exit_code, 0);
      EXPECT_TRUE(app.EachFileNew());
      break;
    }
    if (kills) {
      EXPECT_EQ(faulty.run.exit_code, static_cast<int>(testing::kKilledExitCode)) << call;
    } else {
      EXPECT_EQ(faulty.run.exit_code & app.StatusForFailed(faulty), app.StatusForFailed(faulty))
          << call << " (" << faulty.reached_function << " on " << faulty.reached_file << ")";
    }
    // What comes back: a file that the run left missing, and, where a rename may lose its
    // target, one that the user removed beside a complete temporary file.
    std::map<std::string, bool> back;
    for (const auto& [path, states] : fixture.files) {
      const fs::path file = app.dir() / fs::u8path(path);
      const std::string start = ".datafix-" + file.filename().u8string() + "-";
      bool complete = false;
      for (const fs::directory_entry& entry : fs::directory_iterator(file.parent_path())) {
        const std::string name = entry.path().filename().u8string();
        complete = complete || (name.rfind(start, 0) == 0 && name.size() > 4 &&
                                name.substr(name.size() - 4) == ".new");
      }
      if (!fs::exists(file)) {
        ++lost;
        back[path] = true;
      } else if (kills && path != "Units/b.ini") {
        fs::remove(file);
        back[path] = complete && row.fat;
        if (back[path]) ++between_renames;
      } else {
        back[path] = true;
      }
    }
    // On the same volume: no fault, but FAT still played.
    testing::FaultPlan unfaulted;
    unfaulted.play_fat = row.fat;
    unfaulted.audit_readable = true;
    const testing::ProgramRun next = app.RunWithFault(unfaulted).run;
    EXPECT_EQ(next.exit_code, 0) << "after " << call;
    for (const auto& [path, states] : fixture.files) {
      const fs::path file = app.dir() / fs::u8path(path);
      if (back[path]) {
        EXPECT_EQ(testing::ReadBytes(file), states.after) << path << " after " << call;
      } else if (path == "Re.txt") {
        // Created anew where it is missing.
        EXPECT_EQ(testing::ReadBytes(file), testing::kRuleEntry) << "after " << call;
      } else {
        EXPECT_FALSE(fs::exists(file)) << path << " after " << call;
      }
    }
    EXPECT_EQ(testing::ListNames(app.dir()), "Re.txt Units datafix.exe") << "after " << call;
    fs::remove_all(app.dir());
    if (HasFailure()) break;
  }
  // Where a rename may lose its target, some fault did so, for each of the three files.
  EXPECT_EQ(lost, row.fat ? 3 : 0);
  std::printf(
      "%s: %d calls in turn; %d files lost by a rename came back, and %d removed "
      "between the two renames\n",
      row.name, static_cast<int>(at - 1), lost, between_renames);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FaultThenRemoved,
    ::testing::Values(RemovedAfterFault{"KilledWhereARenameNeverLosesItsTarget",
                                        FaultAction::kKillBefore, 0, false},
                      RemovedAfterFault{"KilledOnFat", FaultAction::kKillBefore, 0, true},
                      RemovedAfterFault{"FailedOnFat", FaultAction::kFail, ERROR_ACCESS_DENIED,
                                        true}),
    [](const ::testing::TestParamInfo<RemovedAfterFault>& param) {
      return std::string(param.param.name);
    });

// A unit file whose name is too long for its temporary file's name to tell it, on a volume where
// a rename may lose its target: a later run could not put such a temporary file back, so a rename
// must never lose the file. Killed at each call in turn of a run that replaces what it can (one
// that may read auditing entries), and then run to the end, it is corrected, never gone.
TEST(LongNameOnFat, IsNeverLostWhereverARunIsKilled) {
  const std::string unit = "Force=1 " + testing::kLatinSymbol + "\r\n";
  const std::string list = "old^>>new^_|";
  const std::string name = std::string(196, 'u') + ".ini";
  testing::Fixture fixture;
  fixture.files["Units/" + name] = {unit, testing::Corrected(unit)};
  fixture.files["Re.txt"] = {list, list + testing::kRuleEntry};
  const TempDir scratch;
  std::int64_t at = 1;
  for (;; ++at) {
    ASSERT_LT(at, 1000) << "the fault library never let the run end";
    const std::string call = "call " + std::to_string(at);
    const Application app(scratch.path() / "app", fixture);
    testing::FaultPlan plan{at, FaultAction::kKillBefore, 0};
    plan.play_fat = true;
    plan.audit_readable = true;
    const testing::FaultyRun faulty = app.RunWithFault(plan);
    ASSERT_TRUE(faulty.installed) << faulty.run.output;
    if (!faulty.reached) {
      EXPECT_EQ(faulty.run.exit_code, 0);
      EXPECT_TRUE(app.EachFileNew());
      break;
    }
    EXPECT_EQ(faulty.run.exit_code, static_cast<int>(testing::kKilledExitCode)) << call;
    EXPECT_TRUE(fs::exists(app.dir() / "Units" / name)) << "after " << call;
    testing::FaultPlan unfaulted;
    unfaulted.play_fat = true;
    unfaulted.audit_readable = true;
    EXPECT_EQ(app.RunWithFault(unfaulted).run.exit_code, 0) << "after " << call;
    EXPECT_EQ(testing::ReadBytes(app.dir() / "Units" / name), testing::Corrected(unit))
        << "after " << call;
    EXPECT_EQ(testing::ReadBytes(app.dir() / "Re.txt"), list + testing::kRuleEntry)
        << "after " << call;
    EXPECT_EQ(testing::ListNames(app.dir() / "Units"), name) << "after " << call;
    fs::remove_all(app.dir());
    if (HasFailure()) break;
  }
  std::printf("%d calls in turn\n", static_cast<int>(at - 1));
}

}  // namespace
}  // namespace datafix
