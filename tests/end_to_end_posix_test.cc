// The built tool end to end where POSIX gives files more than bytes: FIFOs, permission
// bits, users and links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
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
using testing::kRowList;
using testing::kRowListWithTheRule;
using testing::kRowUnitFile;
using testing::kRowUnitFileCorrected;
using testing::LinkCount;
using testing::ListNames;
using testing::ReadBytes;
using testing::RunProgram;
using testing::Snapshot;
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
    {"FifoNamedLikeAUnitFile", [](const fs::path& app) { MakeFifo(app / "Units" / "f.ini"); }, 0,
     kRowUnitFileCorrected, kRowListWithTheRule},
    {"DanglingLinkNamedLikeAUnitFile",
     [](const fs::path& app) { fs::create_symlink("nowhere", app / "Units" / "gone.ini"); }, 0,
     kRowUnitFileCorrected, kRowListWithTheRule},
    {"UnitsIsAFifo",
     [](const fs::path& app) {
       fs::remove_all(app / "Units");
       MakeFifo(app / "Units");
     },
     0, std::nullopt, kRowListWithTheRule},
    {"UnitsIsADanglingLink",
     [](const fs::path& app) {
       fs::remove_all(app / "Units");
       fs::create_symlink("nowhere", app / "Units");
     },
     0, std::nullopt, kRowListWithTheRule},
    {"UnreadableUnitFile",
     [](const fs::path& app) { fs::permissions(app / "Units" / "a.ini", fs::perms::owner_write); },
     1, kRowUnitFile, kRowListWithTheRule},
    {"UnlistableUnits",
     [](const fs::path& app) {
       fs::permissions(app / "Units", fs::perms::owner_write | fs::perms::owner_exec);
     },
     1, kRowUnitFile, kRowListWithTheRule},
    {"ListIsAFifo",
     [](const fs::path& app) {
       fs::remove(app / "Re.txt");
       MakeFifo(app / "Re.txt");
     },
     2, kRowUnitFileCorrected, std::nullopt},
    {"UnreadableList",
     [](const fs::path& app) { fs::permissions(app / "Re.txt", fs::perms::owner_write); }, 2,
     kRowUnitFileCorrected, kRowList},
};

INSTANTIATE_TEST_SUITE_P(Posix, ExitStatus, ::testing::ValuesIn(kPosixStatusCases),
                         testing::StatusCaseName);

// The user that User::kUnprivileged runs as, and another one, a co-worker of that user.
constexpr uid_t kUser = 65534;
constexpr uid_t kCoworker = 65533;

// Makes `path` a link to `target` that belongs to `owner`.
void LinkOf(uid_t owner, const fs::path& target, const fs::path& path) {
  fs::create_symlink(target, path);
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// Links planted in a shared installation: an application directory of root's and its Units,
// both writable by every user (01777). Beside it are "roots", root's copies of a list and of
// a unit file (units/r.ini) that a run must never change, and "users", the same owned by the
// user of uid 65534 (units/u.ini).
struct PlantedLink {
  const char* name;
  // Plants the links, given the application directory and the directory that holds "roots"
  // and "users".
  void (*plant)(const fs::path& app, const fs::path& root);
  // Who runs the tool, and the status it must give.
  User user;
  int status;
  // The file of the user's that the run corrects ("list.txt", "units/u.ini"), if any.
  const char* corrected;
  // The bytes of Units/a.ini and Re.txt after the run; nullopt where a link stands on the way
  // to them, whose files the snapshots above cover.
  std::optional<std::string> unit_file;
  std::optional<std::string> list;
};

// Names the row in test listings.
void PrintTo(const PlantedLink& row, std::ostream* out) { *out << row.name; }

const PlantedLink kPlantedLinks[] = {
    {"ListLinkedToRootsFile",
     [](const fs::path& app, const fs::path& root) {
       fs::remove(app / "Re.txt");
       LinkOf(kUser, root / "roots" / "list.txt", app / "Re.txt");
     },
     User::kCurrent, 2, nullptr, kRowUnitFileCorrected, std::nullopt},
    {"ListLinkedToTheUsersFile",
     [](const fs::path& app, const fs::path& root) {
       fs::remove(app / "Re.txt");
       LinkOf(kUser, root / "users" / "list.txt", app / "Re.txt");
     },
     User::kCurrent, 0, "list.txt", kRowUnitFileCorrected, std::nullopt},
    {"UnitFileLinkedToRootsFile",
     [](const fs::path& app, const fs::path& root) {
       LinkOf(kUser, root / "roots" / "units" / "r.ini", app / "Units" / "b.ini");
     },
     User::kCurrent, 1, nullptr, kRowUnitFileCorrected, kRowListWithTheRule},
    {"UnitFileLinkedToTheUsersFile",
     [](const fs::path& app, const fs::path& root) {
       LinkOf(kUser, root / "users" / "units" / "u.ini", app / "Units" / "b.ini");
     },
     User::kCurrent, 0, "units/u.ini", kRowUnitFileCorrected, kRowListWithTheRule},
    {"UnitFileLinkThatLeadsNowhere",
     [](const fs::path& app, const fs::path&) {
       LinkOf(kUser, "nowhere.ini", app / "Units" / "b.ini");
     },
     User::kCurrent, 0, nullptr, kRowUnitFileCorrected, kRowListWithTheRule},
    {"UnitsLinkedToRootsDirectory",
     [](const fs::path& app, const fs::path& root) {
       fs::remove_all(app / "Units");
       LinkOf(kUser, root / "roots" / "units", app / "Units");
     },
     User::kCurrent, 1, nullptr, std::nullopt, kRowListWithTheRule},
    {"UnitsLinkedToTheUsersDirectory",
     [](const fs::path& app, const fs::path& root) {
       fs::remove_all(app / "Units");
       LinkOf(kUser, root / "users" / "units", app / "Units");
     },
     User::kCurrent, 0, "units/u.ini", std::nullopt, kRowListWithTheRule},
    // Each link on its own would be followed: into the user's directory, and from there.
    {"UnitsLinkedToTheUsersDirectoryWithALinkToRootsFile",
     [](const fs::path& app, const fs::path& root) {
       fs::remove_all(app / "Units");
       LinkOf(kUser, root / "users" / "units", app / "Units");
       LinkOf(kUser, root / "roots" / "units" / "r.ini", root / "users" / "units" / "b.ini");
     },
     User::kCurrent, 1, "units/u.ini", std::nullopt, kRowListWithTheRule},
    // A link must not make a user's own run write that user's own files either.
    {"CoworkersListLinkRunByTheUser",
     [](const fs::path& app, const fs::path& root) {
       GiveToUnprivileged(app);
       fs::remove(app / "Re.txt");
       LinkOf(kCoworker, root / "users" / "list.txt", app / "Re.txt");
     },
     User::kUnprivileged, 2, nullptr, kRowUnitFileCorrected, std::nullopt},
};

class PlantedLinks : public EndToEnd, public ::testing::WithParamInterface<PlantedLink> {};

TEST_P(PlantedLinks, AreNotFollowedWhereTheirMakerWouldGainAndTheStatusSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give links to other users";
  const PlantedLink& row = GetParam();
  const fs::path root = root_.path();
  for (const char* owner : {"roots", "users"}) {
    fs::create_directories(root / owner / "units");
    WriteBytes(root / owner / "list.txt", "old^>>new^_|");
    WriteBytes(root / owner / "units" / (owner[0] == 'r' ? "r.ini" : "u.ini"), kLatin);
  }
  GiveToUnprivileged(root / "users");
  WriteBytes(app_ / "Units" / "a.ini", kRowUnitFile);
  WriteBytes(app_ / "Re.txt", kRowList);
  ASSERT_EQ(::chmod(app_.c_str(), 01777), 0);
  ASSERT_EQ(::chmod((app_ / "Units").c_str(), 01777), 0);
  row.plant(app_, root);
  const std::map<std::string, std::string> roots = Snapshot(root / "roots");
  std::map<std::string, std::string> users = Snapshot(root / "users");

  Run(row.user, row.status);

  EXPECT_EQ(Snapshot(root / "roots"), roots);
  if (row.corrected != nullptr) {
    const std::string corrected = row.corrected;
    users[corrected] = corrected == "list.txt" ? "old^>>new^_|" + kEntry : kCyrillic;
  }
  EXPECT_EQ(Snapshot(root / "users"), users);
  EXPECT_EQ(fs::is_symlink(app_ / "Units"), !row.unit_file.has_value());
  if (row.unit_file.has_value()) {
    EXPECT_EQ(ReadBytes(app_ / "Units" / "a.ini"), *row.unit_file);
  }
  EXPECT_EQ(fs::is_symlink(app_ / "Re.txt"), !row.list.has_value());
  if (row.list.has_value()) {
    EXPECT_EQ(ReadBytes(app_ / "Re.txt"), *row.list);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedLinks, ::testing::ValuesIn(kPlantedLinks),
                         [](const ::testing::TestParamInfo<PlantedLink>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace datafix
