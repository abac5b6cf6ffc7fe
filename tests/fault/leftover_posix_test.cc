// Temporary files that an interrupted run left beside the list and the unit files. A complete
// one takes its missing file's place; one that stays (another run holds it, or it cannot be
// removed or put in place) may be the only copy, so its missing file is neither created anew
// nor reported done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fault/application_posix.h"
#include "fault/fixture.h"
#include "support/files.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::Application;
using testing::TempDir;

const std::string kList = "old^>>new^_|second^>>other^_|";
const std::string kUnit = "Force=1 " + testing::kLatinSymbol + "\r\n";

struct Staying {
  const char* name;
  // The missing file, relative to the application directory, and its temporary file's name.
  std::string path;
  std::string leftover;
  // Whether it stays held (another run's lock); otherwise the fault library's settings for the
  // call that fails.
  bool held;
  std::vector<std::string> fault;
  // DATAFIX_FAULT_LACKING in every run; empty: nothing.
  std::string lacking;
  // The status of the run while it stays.
  int status;
  // What the file holds after the next run, once the leftover no longer stays: "" nothing.
  std::string after;
};

void PrintTo(const Staying& row, std::ostream* out) { *out << row.name; }

class MissingBesideALeftoverThatStays : public ::testing::TestWithParam<Staying> {};

TEST_P(MissingBesideALeftoverThatStays, IsNeitherCreatedNorReportedDone) {
  const Staying& row = GetParam();
  const bool list = row.path == "Re.txt";
  testing::Fixture fixture;
  fixture.files["Units/b.ini"] = {kUnit, testing::Corrected(kUnit)};
  if (!list) fixture.files["Re.txt"] = {kList, kList + testing::kRuleEntry};
  const TempDir root;
  const Application app(root.path() / "app", fixture);
  const fs::path file = app.dir() / row.path;
  const fs::path leftover = file.parent_path() / row.leftover;
  // Its whole new content, as a run left it.
  const std::string complete = list ? kList + testing::kRuleEntry : testing::Corrected(kUnit);
  testing::WriteBytes(leftover, complete);
  std::vector<std::string> lacking;
  if (!row.lacking.empty()) lacking.push_back("DATAFIX_FAULT_LACKING=" + row.lacking);
  // Where the file system lacks modes, every file shows the mode that a new file gets.
  if (row.lacking.find("modes") != std::string::npos) {
    for (const auto& entry : fs::recursive_directory_iterator(app.dir())) {
      if (entry.is_regular_file() && entry.path().filename() != "datafix") {
        fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
      }
    }
  }
  {
    // As a run that is at work on it holds it.
    const int held = row.held ? ::open(leftover.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (row.held) {
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    std::vector<std::string> environment = row.fault;
    environment.insert(environment.end(), lacking.begin(), lacking.end());
    const testing::ProgramRun run = app.Run(environment);
    if (held >= 0) ::close(held);
    EXPECT_EQ(run.exit_code, row.status);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(testing::ReadBytes(leftover), complete);
    EXPECT_EQ(testing::ReadBytes(app.dir() / "Units" / "b.ini"), testing::Corrected(kUnit));
    if (!list) {
      EXPECT_EQ(testing::ReadBytes(app.dir() / "Re.txt"), kList + testing::kRuleEntry);
    }
  }
  const testing::ProgramRun next = app.Run(lacking);
  EXPECT_EQ(next.exit_code, 0);
  EXPECT_EQ(fs::exists(file) ? testing::ReadBytes(file) : "", row.after);
  EXPECT_FALSE(fs::exists(leftover));
}

const char kFat[] = "noreplace,links,modes,xattrs,splitrename";
const char kListComplete[] = ".datafix-Re.txt-01234567.new";
const char kListWritten[] = ".datafix-Re.txt-01234567.tmp";
const char kUnitComplete[] = ".datafix-a.ini-01234567.new";
const char kUnitWritten[] = ".datafix-a.ini-01234567.tmp";

// The failure of the first call of `calls` that names the leftover.
std::vector<std::string> Failing(const std::string& calls, const std::string& leftover) {
  return {"DATAFIX_FAULT_CALLS=" + calls, "DATAFIX_FAULT_PATH=" + leftover, "DATAFIX_FAULT_AT=1",
          "DATAFIX_FAULT_ACTION=fail", "DATAFIX_FAULT_ERRNO=5"};
}

INSTANTIATE_TEST_SUITE_P(
    Table, MissingBesideALeftoverThatStays,
    ::testing::Values(
        // The complete file takes the list's place once nobody holds it, on any file system:
        // only where a rename may lose its target is one made. An unfinished one is no
        // evidence of a lost list: that was removed on purpose and is created anew.
        Staying{"ListHeldOnFat",
                "Re.txt",
                kListComplete,
                true,
                {},
                kFat,
                2,
                kList + testing::kRuleEntry},
        Staying{"ListHeld", "Re.txt", kListComplete, true, {}, "", 2, kList + testing::kRuleEntry},
        Staying{"ListBeingWritten", "Re.txt", kListWritten, true, {}, "", 2, testing::kRuleEntry},
        Staying{"ListNotPutInPlaceOnFat", "Re.txt", kListComplete, false,
                Failing("rename", kListComplete), kFat, 2, kList + testing::kRuleEntry},
        Staying{"ListNotPutInPlace", "Re.txt", kListComplete, false,
                Failing("rename", kListComplete), "", 2, kList + testing::kRuleEntry},
        Staying{"ListNotRemoved", "Re.txt", kListWritten, false, Failing("unlink", kListWritten),
                "", 2, testing::kRuleEntry},
        Staying{"UnitFileHeldOnFat",
                "Units/a.ini",
                kUnitComplete,
                true,
                {},
                kFat,
                1,
                testing::Corrected(kUnit)},
        Staying{"UnitFileNotPutInPlaceOnFat", "Units/a.ini", kUnitComplete, false,
                Failing("rename", kUnitComplete), kFat, 1, testing::Corrected(kUnit)},
        Staying{"UnitFileNotPutInPlace", "Units/a.ini", kUnitComplete, false,
                Failing("rename", kUnitComplete), "", 1, testing::Corrected(kUnit)},
        Staying{"UnitFileNotRemoved", "Units/a.ini", kUnitWritten, false,
                Failing("unlink", kUnitWritten), "", 1, ""}),
    [](const ::testing::TestParamInfo<Staying>& param) { return std::string(param.param.name); });

// Complete temporary files (".new") that an interrupted run left beside the list and beside a
// unit file, each holding content other than the file's.
struct CompleteLeftovers {
  const char* name;
  // DATAFIX_FAULT_LACKING in the run; empty: nothing.
  std::string lacking;
  // Whether the list and the unit file are there, holding kList and kUnit.
  bool files_there;
  // What the list and the unit file hold after the run, which ends with status 0.
  std::string list_after;
  std::string unit_after;
};

void PrintTo(const CompleteLeftovers& row, std::ostream* out) { *out << row.name; }

class CompleteLeftoverBesideItsFile : public ::testing::TestWithParam<CompleteLeftovers> {};

// A run marks a temporary file complete only where a rename may lose its target: beside a
// missing file it is what such a rename lost, whatever the file system is now (the folder may
// have been copied from a FAT stick as it was). Beside a file that is there, it goes.
TEST_P(CompleteLeftoverBesideItsFile, TakesItsPlaceOnlyWhereTheFileIsMissing) {
  const CompleteLeftovers& row = GetParam();
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {kUnit, testing::Corrected(kUnit)};
  const TempDir root;
  const Application app(root.path() / "app", fixture);
  const fs::path units = app.dir() / "Units";
  testing::WriteBytes(app.dir() / kListComplete, kList + "third^>>more^_|");
  // Still with the mistyped symbol, which the run corrects once the file is back.
  testing::WriteBytes(units / ".datafix-b.ini-89abcdef.new", "Force=2 " + testing::kLatinSymbol);
  if (row.files_there) {
    testing::WriteBytes(app.dir() / "Re.txt", kList);
    testing::WriteBytes(units / "b.ini", kUnit);
  }
  std::vector<std::string> lacking;
  if (!row.lacking.empty()) lacking.push_back("DATAFIX_FAULT_LACKING=" + row.lacking);
  // Where the file system lacks modes, every file shows the mode that a new file gets.
  if (row.lacking.find("modes") != std::string::npos) {
    for (const auto& entry : fs::recursive_directory_iterator(app.dir())) {
      if (entry.is_regular_file() && entry.path().filename() != "datafix") {
        fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
      }
    }
  }
  const testing::ProgramRun run = app.Run(lacking);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(testing::ReadBytes(app.dir() / "Re.txt"), row.list_after);
  EXPECT_EQ(testing::ReadBytes(units / "b.ini"), row.unit_after);
  EXPECT_EQ(testing::ReadBytes(units / "a.ini"), testing::Corrected(kUnit));
  EXPECT_EQ(testing::ListNames(units), "a.ini b.ini");
  EXPECT_EQ(testing::ListNames(app.dir()), "Re.txt Units datafix");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompleteLeftoverBesideItsFile,
    ::testing::Values(CompleteLeftovers{"MissingWhereARenameNeverLosesItsTarget", "", false,
                                        kList + "third^>>more^_|" + testing::kRuleEntry,
                                        "Force=2 " + testing::kCyrillicSymbol},
                      CompleteLeftovers{"MissingOnFat", kFat, false,
                                        kList + "third^>>more^_|" + testing::kRuleEntry,
                                        "Force=2 " + testing::kCyrillicSymbol},
                      CompleteLeftovers{"ThereWhereARenameNeverLosesItsTarget", "", true,
                                        kList + testing::kRuleEntry, testing::Corrected(kUnit)},
                      CompleteLeftovers{"ThereOnFat", kFat, true, kList + testing::kRuleEntry,
                                        testing::Corrected(kUnit)}),
    [](const ::testing::TestParamInfo<CompleteLeftovers>& param) {
      return std::string(param.param.name);
    });

// On FAT a rename over a file removes the file first: one that fails after that has left the
// name empty, and the complete temporary file is all there is of the file.
struct FailedRenameOnFat {
  const char* name;
  // The file whose renames are counted, and which of them fails.
  std::string file;
  int at;
  int status;
  // What Units/a.ini and Re.txt hold after the run; nullopt: nothing is there.
  std::optional<std::string> unit_file;
  std::optional<std::string> list;
};

void PrintTo(const FailedRenameOnFat& row, std::ostream* out) { *out << row.name; }

class RenameOnFat : public ::testing::TestWithParam<FailedRenameOnFat> {};

TEST_P(RenameOnFat, ThatFailsLeavesTheFileOldOrItsCompleteFileForTheNextRun) {
  const FailedRenameOnFat& row = GetParam();
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {kUnit, testing::Corrected(kUnit)};
  fixture.files["Re.txt"] = {kList, kList + testing::kRuleEntry};
  const TempDir root;
  const Application app(root.path() / "app", fixture);
  for (const auto& file : fixture.files) {
    fs::permissions(app.dir() / file.first, fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::vector<std::string> lacking = {std::string("DATAFIX_FAULT_LACKING=") + kFat};
  const fs::path reached = root.path() / "reached";
  std::vector<std::string> environment = {"DATAFIX_FAULT_CALLS=rename",
                                          "DATAFIX_FAULT_PATH=" + row.file,
                                          "DATAFIX_FAULT_AT=" + std::to_string(row.at),
                                          "DATAFIX_FAULT_ACTION=fail",
                                          "DATAFIX_FAULT_ERRNO=5",
                                          "DATAFIX_FAULT_REACHED=" + reached.string()};
  environment.insert(environment.end(), lacking.begin(), lacking.end());

  const testing::ProgramRun run = app.Run(environment);

  ASSERT_TRUE(fs::exists(reached)) << "the run never made that rename";
  EXPECT_EQ(run.exit_code, row.status);
  EXPECT_EQ(run.output, "");
  const auto bytes = [&](const char* path) -> std::optional<std::string> {
    if (!fs::exists(app.dir() / path)) return std::nullopt;
    return testing::ReadBytes(app.dir() / path);
  };
  EXPECT_EQ(bytes("Units/a.ini"), row.unit_file);
  EXPECT_EQ(bytes("Re.txt"), row.list);
  EXPECT_TRUE(app.NothingElse(/*staging_allowed=*/!row.unit_file || !row.list));

  EXPECT_EQ(app.Run(lacking).exit_code, 0);
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_TRUE(app.NothingElse());
}

const std::string kUnitNew = testing::Corrected(kUnit);
const std::string kListNew = kList + testing::kRuleEntry;

// A file's first rename gives its temporary file the name that tells it complete; its second
// is counted once before and once after the removal of its target.
INSTANTIATE_TEST_SUITE_P(
    Table, RenameOnFat,
    ::testing::Values(
        FailedRenameOnFat{"UnitFileToItsCompleteName", "a.ini", 1, 1, kUnit, kListNew},
        FailedRenameOnFat{"UnitFileOverItsTarget", "a.ini", 2, 1, kUnit, kListNew},
        FailedRenameOnFat{"UnitFileOnceItsTargetIsRemoved", "a.ini", 3, 1, std::nullopt, kListNew},
        FailedRenameOnFat{"ListToItsCompleteName", "Re.txt", 1, 2, kUnitNew, kList},
        FailedRenameOnFat{"ListOverItsTarget", "Re.txt", 2, 2, kUnitNew, kList},
        FailedRenameOnFat{"ListOnceItsTargetIsRemoved", "Re.txt", 3, 2, kUnitNew, std::nullopt}),
    [](const ::testing::TestParamInfo<FailedRenameOnFat>& param) {
      return std::string(param.param.name);
    });

// A name too long for a temporary file's name to carry whole ("кгс" 28 times and a letter, in
// UTF-8, and ".ini": 174 bytes) could not tell a later run whose file a complete leftover is:
// on FAT such a file never goes through a rename that may lose it.
TEST(LongNameOnFat, IsNeverLostAsATemporaryFileCannotCarryIt) {
  std::string name;
  for (int letter = 0; letter < 85; ++letter) name += letter % 2 == 0 ? "\xD0\xBA" : "\xD0\xB3";
  name += ".ini";
  testing::Fixture fixture;
  fixture.files["Units/" + name] = {kUnit, testing::Corrected(kUnit)};
  fixture.files["Re.txt"] = {kList, kList + testing::kRuleEntry};
  const TempDir root;
  const std::vector<std::string> lacking = {std::string("DATAFIX_FAULT_LACKING=") + kFat};
  for (int at = 1;; ++at) {
    SCOPED_TRACE("killed at rename " + std::to_string(at));
    const Application app(root.path() / std::to_string(at), fixture);
    for (const auto& file : fixture.files) {
      fs::permissions(app.dir() / file.first, fs::perms::owner_read | fs::perms::owner_write);
    }
    const fs::path reached = root.path() / ("reached" + std::to_string(at));
    std::vector<std::string> environment = {
        "DATAFIX_FAULT_CALLS=rename", "DATAFIX_FAULT_AT=" + std::to_string(at),
        "DATAFIX_FAULT_ACTION=kill", "DATAFIX_FAULT_REACHED=" + reached.string()};
    environment.insert(environment.end(), lacking.begin(), lacking.end());
    const testing::ProgramRun run = app.Run(environment);
    if (!fs::exists(reached)) {
      // Every rename of the run was passed: it ends as any run does.
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_TRUE(app.EachFileNew());
      break;
    }
    EXPECT_EQ(run.signal, SIGKILL);
    EXPECT_EQ(testing::ReadBytes(app.dir() / "Units" / name), testing::Corrected(kUnit));
    EXPECT_EQ(app.Run(lacking).exit_code, 0);
    EXPECT_TRUE(app.EachFileNew());
    EXPECT_TRUE(app.NothingElse());
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace datafix
