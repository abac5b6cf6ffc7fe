// One thing at a time that a user may not do: the tool leaves what it may not change and
// still does the rest of its work.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "fault/application_posix.h"
#include "support/files.h"
#include "support/process.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::Application;
using testing::kLatinSymbol;
using testing::TempDir;
using testing::User;

struct Restriction {
  const char* name;
  // The file or directory, relative to the application directory, and what it is left.
  const char* path;
  fs::perms perms;
  bool list_exists;
  bool unit_file_corrected;
  bool list_updated;
  // The exit status: what the run says it left undone.
  int status;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const Restriction& row, std::ostream* out) { *out << row.name; }

class Permissions : public ::testing::TestWithParam<Restriction> {};

TEST_P(Permissions, LeaveWhatMayNotChangeAndTheRestIsDone) {
  const Restriction& restriction = GetParam();
  const std::string unit_file = "Load=" + kLatinSymbol;
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {
      unit_file, restriction.unit_file_corrected ? testing::Corrected(unit_file) : unit_file};
  if (restriction.list_exists) {
    fixture.files["Re.txt"] = {"old^>>new^_|", restriction.list_updated
                                                   ? "old^>>new^_|" + testing::kRuleEntry
                                                   : "old^>>new^_|"};
  }
  const TempDir root;
  const Application app(root.path() / "app", fixture);
  testing::GiveToUnprivileged(app.dir());
  fs::permissions(app.dir() / restriction.path, restriction.perms);

  const testing::ProgramRun run = app.Run({}, User::kUnprivileged);

  fs::permissions(app.dir() / restriction.path, fs::perms::owner_all);
  EXPECT_EQ(run.exit_code, restriction.status);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(app.EachFileNew());
  // Neither a list where none may be created nor a temporary file.
  EXPECT_TRUE(app.NothingElse());
}

constexpr fs::perms kReadOnly = fs::perms::owner_read;
constexpr fs::perms kReadAndSearch = fs::perms::owner_read | fs::perms::owner_exec;

INSTANTIATE_TEST_SUITE_P(
    Table, Permissions,
    ::testing::Values(
        Restriction{"ReadOnlyList", "Re.txt", kReadOnly, true, true, false, 2},
        // A user who cannot see every attribute writes a unit file in place: the file's own
        // permission lets that, whatever its directory's says.
        Restriction{"UnwritableUnits", "Units", kReadAndSearch, true, true, true, 0},
        Restriction{"UnreadableUnits", "Units", fs::perms::owner_write | fs::perms::owner_exec,
                    true, false, true, 1},
        Restriction{"UnsearchableUnits", "Units", fs::perms::owner_read | fs::perms::owner_write,
                    true, false, true, 1},
        Restriction{"UnwritableProgramDirectory", ".", kReadAndSearch, true, true, false, 2},
        Restriction{"UnwritableProgramDirectoryWithoutList", ".", kReadAndSearch, false, true,
                    false, 2}),
    [](const ::testing::TestParamInfo<Restriction>& param) { return param.param.name; });

}  // namespace
}  // namespace datafix
