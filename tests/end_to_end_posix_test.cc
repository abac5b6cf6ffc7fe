// The built tool end to end where POSIX gives files more than bytes: FIFOs, permission
// bits, users and links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "end_to_end.h"
#include "support/files_posix.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::EndToEnd;
using testing::ExitStatus;
using testing::GiveToUnprivileged;
using testing::kCyrillic;
using testing::kEntry;
using testing::kLatin;
using testing::LinkCount;
using testing::ListNames;
using testing::ReadBytes;
using testing::RunProgram;
using testing::StatOf;
using testing::User;
using testing::WriteBytes;

TEST_F(EndToEnd, LeavesAFifoNamedLikeAUnitFileAloneAndCorrectsTheRest) {
  const fs::path units = app_ / "Units";
  WriteBytes(units / "a.ini", kLatin);
  ASSERT_EQ(::mkfifo((units / "fifo.ini").c_str(), 0644), 0);
  WriteBytes(units / "z.ini", kLatin);

  // Opening a FIFO that no one writes to would block the run for ever.
  Run();

  EXPECT_TRUE(fs::is_fifo(units / "fifo.ini"));
  EXPECT_EQ(ReadBytes(units / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(units / "z.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), kEntry);
  EXPECT_EQ(ListNames(units), "a.ini fifo.ini z.ini");
}

TEST_F(EndToEnd, FindsItsDirectoryThroughALinkToTheExecutable) {
  WriteBytes(app_ / "Units" / "a.ini", kLatin);
  fs::create_symlink(app_ / exe_name_, elsewhere_ / "datafix-link");
  const testing::ProgramRun run = RunProgram(elsewhere_ / "datafix-link", elsewhere_);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(ReadBytes(app_ / "Units" / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), kEntry);
  EXPECT_EQ(ReadBytes(elsewhere_ / "Units" / "decoy.ini"), kLatin);
}

TEST_F(EndToEnd, KeepsPermissionsAndLinksOfTheFilesItRewrites) {
  const fs::path units = app_ / "Units";
  WriteBytes(units / "private.ini", kLatin);
  ASSERT_EQ(::chmod((units / "private.ini").c_str(), 0600), 0);
  fs::create_directory(app_ / "shared");
  WriteBytes(app_ / "shared" / "real.ini", kLatin);
  fs::create_symlink("../shared/real.ini", units / "link.ini");
  WriteBytes(units / "twin.ini", kLatin);
  fs::create_hard_link(units / "twin.ini", app_ / "twin-elsewhere");
  WriteBytes(app_ / "Re.txt", kEntry);
  ASSERT_EQ(::chmod((app_ / "Re.txt").c_str(), 0444), 0);

  Run();

  EXPECT_EQ(StatOf(units / "private.ini").st_mode & 07777, 0600u);
  EXPECT_EQ(ReadBytes(units / "private.ini"), kCyrillic);
  EXPECT_TRUE(fs::is_symlink(units / "link.ini"));
  EXPECT_EQ(ReadBytes(app_ / "shared" / "real.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "twin-elsewhere"), kCyrillic);
  EXPECT_EQ(LinkCount(units / "twin.ini"), 2u);
  EXPECT_EQ(ListNames(units), "link.ini private.ini twin.ini");
  EXPECT_EQ(ListNames(app_ / "shared"), "real.ini");
}

TEST_F(EndToEnd, LeavesWhatTheUserMayNotChangeAndDoesTheRest) {
  const fs::path units = app_ / "Units";
  WriteBytes(units / "a.ini", kLatin);
  WriteBytes(units / "readonly.ini", kLatin);
  WriteBytes(units / "unreadable.ini", kLatin);
  WriteBytes(app_ / "Re.txt", "old^>>new^_|");
  GiveToUnprivileged(app_);
  fs::permissions(units / "readonly.ini", fs::perms::owner_read);
  fs::permissions(units / "unreadable.ini", fs::perms::owner_write);
  fs::permissions(app_ / "Re.txt", fs::perms::owner_write);

  Run(User::kUnprivileged, 3);

  EXPECT_EQ(ReadBytes(units / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(units / "readonly.ini"), kLatin);
  fs::permissions(units / "unreadable.ini", fs::perms::owner_read, fs::perm_options::add);
  fs::permissions(app_ / "Re.txt", fs::perms::owner_read, fs::perm_options::add);
  EXPECT_EQ(ReadBytes(units / "unreadable.ini"), kLatin);
  // An unreadable list is not taken for a missing one: its rules stay.
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), "old^>>new^_|");
  EXPECT_EQ(ListNames(units), "a.ini readonly.ini unreadable.ini");
}

TEST_F(EndToEnd, ChangesNothingWhereNothingMayBeWritten) {
  WriteBytes(app_ / "Units" / "a.ini", kLatin);
  GiveToUnprivileged(app_);
  fs::permissions(app_ / "Units" / "a.ini", fs::perms::owner_read);
  fs::permissions(app_ / "Units", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(app_, fs::perms::owner_read | fs::perms::owner_exec);

  Run(User::kUnprivileged, 3);

  fs::permissions(app_, fs::perms::owner_all);
  fs::permissions(app_ / "Units", fs::perms::owner_all);
  EXPECT_EQ(ReadBytes(app_ / "Units" / "a.ini"), kLatin);
  EXPECT_EQ(ListNames(app_), "Units " + exe_name_);
  EXPECT_EQ(ListNames(app_ / "Units"), "a.ini");
}

void MakeFifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }

const testing::StatusCase kPosixStatusCases[] = {
    {"FifoNamedLikeAUnitFile", [](const fs::path& app) { MakeFifo(app / "Units" / "f.ini"); }, 0},
    {"DanglingLinkNamedLikeAUnitFile",
     [](const fs::path& app) { fs::create_symlink("nowhere", app / "Units" / "gone.ini"); }, 0},
    {"UnitsIsAFifo",
     [](const fs::path& app) {
       fs::remove_all(app / "Units");
       MakeFifo(app / "Units");
     },
     0},
    {"UnitsIsADanglingLink",
     [](const fs::path& app) {
       fs::remove_all(app / "Units");
       fs::create_symlink("nowhere", app / "Units");
     },
     0},
    {"UnreadableUnitFile",
     [](const fs::path& app) { fs::permissions(app / "Units" / "a.ini", fs::perms::owner_write); },
     1},
    {"UnlistableUnits",
     [](const fs::path& app) {
       fs::permissions(app / "Units", fs::perms::owner_write | fs::perms::owner_exec);
     },
     1},
    {"ListIsAFifo",
     [](const fs::path& app) {
       fs::remove(app / "Re.txt");
       MakeFifo(app / "Re.txt");
     },
     2},
    {"UnreadableList",
     [](const fs::path& app) { fs::permissions(app / "Re.txt", fs::perms::owner_write); }, 2},
};

INSTANTIATE_TEST_SUITE_P(Posix, ExitStatus, ::testing::ValuesIn(kPosixStatusCases),
                         testing::StatusCaseName);

}  // namespace
}  // namespace datafix
