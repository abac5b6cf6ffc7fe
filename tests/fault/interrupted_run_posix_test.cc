// The tool stopped dead, or refused by the system, at each file-system call of its run in
// turn: no file may then hold anything but its whole old or its whole new content, and the
// next run must finish the work and leave no temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fault/application_posix.h"
#include "support/files.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::Application;
using testing::EveryKindFixture;
using testing::LargeFixture;
using testing::TempDir;

struct Interruption {
  const char* name;
  // What the fault library is to do at the chosen call.
  std::vector<std::string> action;
  // Whether the process then dies; otherwise it must go on and end as usual.
  bool kills;
  // What the file system lacks in every run, as FAT and exFAT do (DATAFIX_FAULT_LACKING);
  // empty: nothing. Where it lacks modes, the files have the mode that a new file gets, as
  // every file shows the same mode there.
  std::string lacking;
  // The small fixture (EveryKindFixture) rather than LargeFixture.
  bool small;
  // Without the list of rules, which the run then creates: the one rename that must not
  // replace a file, as one may appear meanwhile.
  bool new_list;
  // Functions that some run must have been stopped or failed at: the calls whose refusal the
  // row is there to show.
  std::vector<std::string> reaching;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const Interruption& row, std::ostream* out) { *out << row.name; }

class InterruptedRun : public ::testing::TestWithParam<Interruption> {};

TEST_P(InterruptedRun, LeavesEachFileOldOrNewAndTheNextRunFinishes) {
  const Interruption& interruption = GetParam();
  testing::Fixture fixture = interruption.small ? EveryKindFixture() : LargeFixture();
  if (interruption.new_list) {
    fixture.files["Re.txt"] = {"", testing::kRuleEntry};
    fixture.missing.insert("Re.txt");
  }
  std::vector<std::string> lacking;
  if (!interruption.lacking.empty()) {
    lacking.push_back("DATAFIX_FAULT_LACKING=" + interruption.lacking);
  }
  const bool keeps_modes = interruption.lacking.find("modes") == std::string::npos;
  const TempDir scratch;
  // Where the system allows, a tmpfs spares the disk hundreds of runs' flushes of 4 MiB.
  const testing::Tmpfs tmpfs(scratch.path() / "tmpfs", "size=256m");
  const fs::path root = tmpfs.mounted() ? scratch.path() / "tmpfs" : scratch.path();
  // Where the file system lacks modes, every file shows the mode that a new file gets.
  const auto prepare = [&](const fs::path& dir) {
    if (keeps_modes) return;
    for (const auto& file : fixture.files) {
      if (fixture.missing.count(file.first) != 0) continue;
      fs::permissions(dir / file.first, fs::perms::owner_read | fs::perms::owner_write);
    }
  };
  const testing::Interruptions interruptions = testing::InterruptEachCall(
      root / "app", fixture, interruption.action, interruption.kills, lacking, prepare);
  const int points = interruptions.points;
  const std::set<std::string>& reached_functions = interruptions.functions;
  // Every unit file takes several calls; far fewer points would mean that the fault library
  // was not at work.
  EXPECT_GT(points, 4 * static_cast<int>(fixture.files.size()));
  for (const std::string& function : interruption.reaching) {
    EXPECT_EQ(reached_functions.count(function), 1u) << function << " was never interrupted";
  }
  std::string functions;
  for (const std::string& function : reached_functions) functions += " " + function;
  std::printf("%s: %d calls interrupted in turn, of%s\n", interruption.name, points,
              functions.c_str());
}

// The calls that change something on disk, at which a killed run leaves a state of its own.
// Killed at every call but those that only look a file up (O_PATH) or touch its attributes,
// since such a call falls between the same two changes on disk as the call before it.
const char kChangingCalls[] = "DATAFIX_FAULT_CALLS=open,write,sync,rename,unlink,close";

// The renames of FAT and exFAT: no RENAME_NOREPLACE and no hard links.
const char kNoSafeRename[] = "noreplace,links";
// FAT through FUSE: no RENAME_NOREPLACE, no hard links, no modes, owners or attributes.
const char kOnlyData[] = "noreplace,links,modes,xattrs";

INSTANTIATE_TEST_SUITE_P(
    EveryCall, InterruptedRun,
    ::testing::Values(
        Interruption{
            "Killed", {"DATAFIX_FAULT_ACTION=kill", kChangingCalls}, true, "", false, false, {}},
        Interruption{"FailedWithEIO",
                     {"DATAFIX_FAULT_ACTION=fail", "DATAFIX_FAULT_ERRNO=5"},
                     false,
                     "",
                     false,
                     true,
                     {"fchmod", "flistxattr", "renameat2", "renameat", "fsync", "syncfs"}},
        // What file systems answer for what they cannot do: a flag they do not know, a call
        // they do not have, an operation they do not support, a value they cannot hold.
        Interruption{"FailedWithEINVAL",
                     {"DATAFIX_FAULT_ACTION=fail", "DATAFIX_FAULT_ERRNO=22"},
                     false,
                     "",
                     true,
                     true,
                     {"fchmod", "flistxattr", "renameat2"}},
        Interruption{"FailedWithENOSYS",
                     {"DATAFIX_FAULT_ACTION=fail", "DATAFIX_FAULT_ERRNO=38"},
                     false,
                     "",
                     true,
                     true,
                     {"fchmod", "flistxattr", "renameat2"}},
        Interruption{"FailedWithEOPNOTSUPP",
                     {"DATAFIX_FAULT_ACTION=fail", "DATAFIX_FAULT_ERRNO=95"},
                     false,
                     "",
                     true,
                     true,
                     {"fchmod", "flistxattr", "renameat2"}},
        Interruption{"FailedWithEPERM",
                     {"DATAFIX_FAULT_ACTION=fail", "DATAFIX_FAULT_ERRNO=1"},
                     false,
                     "",
                     true,
                     true,
                     {"fchmod", "flistxattr", "renameat2"}},
        Interruption{"KilledWhereRenamesCannotRefuse",
                     {"DATAFIX_FAULT_ACTION=kill", kChangingCalls},
                     true,
                     kNoSafeRename,
                     true,
                     true,
                     {"renameat2", "linkat", "renameat"}},
        Interruption{"FailedWhereRenamesCannotRefuse",
                     {"DATAFIX_FAULT_ACTION=fail", "DATAFIX_FAULT_ERRNO=5"},
                     false,
                     kNoSafeRename,
                     true,
                     true,
                     {"renameat2", "linkat", "renameat"}},
        Interruption{"FailedWhereOnlyDataIsKept",
                     {"DATAFIX_FAULT_ACTION=fail", "DATAFIX_FAULT_ERRNO=5"},
                     false,
                     kOnlyData,
                     true,
                     true,
                     {"flistxattr", "linkat", "renameat"}}),
    [](const ::testing::TestParamInfo<Interruption>& param) { return param.param.name; });

// FAT as the tool sees it: what kOnlyData lacks, and a rename over a file that removes the file
// first, so that a run stopped between the two leaves the name empty.
const char kFat[] = "noreplace,links,modes,xattrs,splitrename";

// A file system on which the tool is killed at one call, and then the user removes each file
// that the killed run left there.
struct RemovedAfterKill {
  const char* name;
  // DATAFIX_FAULT_LACKING; empty: nothing.
  std::string lacking;
  // Whether the file system's rename over a file may leave the name empty.
  bool rename_may_lose_target;
};

// Names the row in test listings.
void PrintTo(const RemovedAfterKill& row, std::ostream* out) { *out << row.name; }

class KilledThenRemoved : public ::testing::TestWithParam<RemovedAfterKill> {};

// A file removed on purpose never comes back; one that a rename lost does, with its new
// content. The one exception is the instant between the two renames where a rename may lose
// its target: a file removed then cannot be told from one lost.
TEST_P(KilledThenRemoved, BringsBackOnlyWhatARenameLost) {
  const RemovedAfterKill& row = GetParam();
  std::vector<std::string> lacking;
  if (!row.lacking.empty()) lacking.push_back("DATAFIX_FAULT_LACKING=" + row.lacking);
  const std::string unit = "Force=1 " + testing::kLatinSymbol + "\r\n";
  const std::string list = "old^>>new^_|";
  const std::vector<std::string> removed = {"Units/a.ini", "Re.txt"};
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {unit, testing::Corrected(unit)};
  fixture.files["Units/b.ini"] = {unit, testing::Corrected(unit)};
  fixture.files["Re.txt"] = {list, list + testing::kRuleEntry};
  const TempDir root;
  int lost = 0;
  int between_renames = 0;
  int at = 1;
  for (;; ++at) {
    SCOPED_TRACE("killed at call " + std::to_string(at));
    const Application app(root.path() / std::to_string(at), fixture);
    // Where the file system lacks modes, every file shows the mode that a new file gets.
    if (row.lacking.find("modes") != std::string::npos) {
      for (const auto& file : fixture.files) {
        fs::permissions(app.dir() / file.first, fs::perms::owner_read | fs::perms::owner_write);
      }
    }
    std::vector<std::string> environment = {
        "DATAFIX_FAULT_ACTION=kill", "DATAFIX_FAULT_CALLS=open,write,sync,rename,unlink,close",
        "DATAFIX_FAULT_AT=" + std::to_string(at)};
    environment.insert(environment.end(), lacking.begin(), lacking.end());
    const testing::ProgramRun killed = app.Run(environment);
    if (killed.signal != SIGKILL) {
      EXPECT_EQ(killed.exit_code, 0);
      break;
    }
    // What comes back: a file that the kill left missing, and, where a rename may lose its
    // target, one beside a complete temporary file.
    std::set<std::string> back;
    for (const std::string& path : removed) {
      const fs::path file = app.dir() / path;
      const std::string complete_start = ".datafix-" + file.filename().string() + "-";
      bool complete = false;
      for (const fs::directory_entry& entry : fs::directory_iterator(file.parent_path())) {
        const std::string name = entry.path().filename().string();
        complete = complete || (name.rfind(complete_start, 0) == 0 && name.size() > 4 &&
                                name.substr(name.size() - 4) == ".new");
      }
      if (!fs::exists(file)) {
        ++lost;
        back.insert(path);
      } else {
        fs::remove(file);
        if (complete && row.rename_may_lose_target) {
          ++between_renames;
          back.insert(path);
        }
      }
    }
    const testing::ProgramRun next = app.Run(lacking);
    EXPECT_EQ(next.exit_code, 0);
    const fs::path a = app.dir() / "Units" / "a.ini";
    if (back.count("Units/a.ini") != 0) {
      EXPECT_EQ(testing::ReadBytes(a), testing::Corrected(unit));
    } else {
      EXPECT_FALSE(fs::exists(a));
    }
    // The list is created anew where it is missing.
    EXPECT_EQ(testing::ReadBytes(app.dir() / "Re.txt"),
              back.count("Re.txt") != 0 ? list + testing::kRuleEntry : testing::kRuleEntry);
    EXPECT_EQ(testing::ReadBytes(app.dir() / "Units" / "b.ini"), testing::Corrected(unit));
    EXPECT_EQ(testing::ListNames(app.dir() / "Units"),
              back.count("Units/a.ini") != 0 ? "a.ini b.ini" : "b.ini");
    EXPECT_EQ(testing::ListNames(app.dir()), "Re.txt Units datafix");
    if (HasFailure()) break;
  }
  EXPECT_GT(at, 10);
  // Where a rename may lose its target, some kill did so, for each file.
  EXPECT_EQ(lost, row.rename_may_lose_target ? 2 : 0);
  std::printf(
      "%s: killed at %d calls in turn; %d files lost by a rename came back, and %d "
      "removed between the two renames\n",
      row.name, at - 1, lost, between_renames);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KilledThenRemoved,
    ::testing::Values(RemovedAfterKill{"WhereARenameNeverLosesItsTarget", "", false},
                      RemovedAfterKill{"WhereRenamesCannotRefuse", kNoSafeRename, false},
                      RemovedAfterKill{"OnFat", kFat, true}),
    [](const ::testing::TestParamInfo<RemovedAfterKill>& param) {
      return std::string(param.param.name);
    });

// A flush that fails after the renames, the last step before a run may report its files done.
struct LateFlush {
  const char* name;
  // Which flush of the run fails: of the unit files' contents (a syncfs), of the renames in
  // "Units", of the list's content, of the rename beside it.
  int at;
  // The status it must leave, although every file holds its new content.
  int status;
};

// Names the row in test listings.
void PrintTo(const LateFlush& row, std::ostream* out) { *out << row.name; }

class FlushAfterRenames : public ::testing::TestWithParam<LateFlush> {};

// Status 0 promises that the renames are on disk too, so that a power cut after the run cannot
// take a correction back: a flush of them that fails sets the bit of the files it covers.
TEST_P(FlushAfterRenames, FailingSetsTheBitOfTheFilesItCovers) {
  const LateFlush& flush = GetParam();
  const std::string unit = "Force=1 " + testing::kLatinSymbol + "\r\n";
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {unit, testing::Corrected(unit)};
  fixture.files["Units/b.ini"] = {unit, testing::Corrected(unit)};
  fixture.files["Re.txt"] = {"old^>>new^_|", "old^>>new^_|" + testing::kRuleEntry};
  const TempDir root;
  const Application app(root.path() / "app", fixture);
  const fs::path reached = root.path() / "reached";
  const testing::ProgramRun run = app.Run({
      "DATAFIX_FAULT_CALLS=sync",
      "DATAFIX_FAULT_AT=" + std::to_string(flush.at),
      "DATAFIX_FAULT_ACTION=fail",
      "DATAFIX_FAULT_ERRNO=5",
      "DATAFIX_FAULT_REACHED=" + reached.string(),
  });
  ASSERT_TRUE(fs::exists(reached)) << "the run made fewer flushes";
  EXPECT_EQ(testing::ReadBytes(reached), "fsync");
  EXPECT_EQ(run.exit_code, flush.status);
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_TRUE(app.NothingElse());
  EXPECT_EQ(app.Run().exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FlushAfterRenames,
                         ::testing::Values(LateFlush{"OfTheUnitFiles", 2, 1},
                                           LateFlush{"OfTheList", 4, 2}),
                         [](const ::testing::TestParamInfo<LateFlush>& param) {
                           return std::string(param.param.name);
                         });

// A file system that lacks what `lacking` names (DATAFIX_FAULT_LACKING).
class LackingFileSystem : public ::testing::TestWithParam<const char*> {};

// Where nothing but data is kept, or renames cannot refuse to replace, the tool still corrects
// every file and creates the missing list: what the file system cannot hold costs nothing.
TEST_P(LackingFileSystem, CorrectsEveryFileAndCreatesTheMissingList) {
  const std::vector<std::string> lacking = {std::string("DATAFIX_FAULT_LACKING=") + GetParam()};
  const std::string unit = "Force=1 " + testing::kLatinSymbol + "\r\n";
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {unit, testing::Corrected(unit)};
  fixture.files["Units/b.ini"] = {unit, testing::Corrected(unit)};
  const TempDir root;
  const Application app(root.path() / "app", fixture);
  // Every file there shows the mode that a new file gets.
  for (const auto& file : fixture.files) {
    fs::permissions(app.dir() / file.first, fs::perms::owner_read | fs::perms::owner_write);
  }
  for (int run_number = 1; run_number <= 2; ++run_number) {
    const testing::ProgramRun run = app.Run(lacking);
    EXPECT_EQ(run.exit_code, 0) << "run " << run_number;
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(app.EachFileNew()) << "run " << run_number;
    EXPECT_EQ(testing::ReadBytes(app.dir() / "Re.txt"), testing::kRuleEntry);
    EXPECT_EQ(testing::ListNames(app.dir()), "Re.txt Units datafix");
    EXPECT_EQ(testing::ListNames(app.dir() / "Units"), "a.ini b.ini");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LackingFileSystem,
                         ::testing::Values(kNoSafeRename, kOnlyData, kFat),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           const std::string lacking = param.param;
                           return lacking == kFat        ? "Fat"
                                  : lacking == kOnlyData ? "OnlyData"
                                                         : "NoSafeRename";
                         });

}  // namespace
}  // namespace datafix
