// The built tool, copied into an application directory and run from somewhere else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <string>

#include "support/files.h"
#include "support/process.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::GiveToUnprivileged;
using testing::ListNames;
using testing::ReadBytes;
using testing::RunProgram;
using testing::TempDir;
using testing::User;
using testing::WriteBytes;

const std::string kLatin = "\xEA\xE3\x63";     // "кгc", Latin c
const std::string kCyrillic = "\xEA\xE3\xF1";  // "кгс"
const std::string kEntry =
    "\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xEE\xE9^>>\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xED\xEE"
    "\xE9^_|";

// Every regular file below `root` by its relative path, with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[fs::relative(entry.path(), root).string()] = ReadBytes(entry.path());
    }
  }
  return files;
}

struct stat StatOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() : app_(root_.path() / "app"), elsewhere_(root_.path() / "elsewhere") {
    fs::create_directories(app_ / "Units");
    // Files where the working directory is, which the tool must never mistake for its own.
    fs::create_directories(elsewhere_ / "Units");
    WriteBytes(elsewhere_ / "Units" / "decoy.ini", kLatin);
    fs::copy_file(DATAFIX_EXE, app_ / "datafix");
  }

  // Runs the tool and checks that it says nothing and succeeds.
  void Run(User user = User::kCurrent) {
    const testing::ProgramRun run = RunProgram(app_ / "datafix", elsewhere_, user);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(ReadBytes(elsewhere_ / "Units" / "decoy.ini"), kLatin);
    EXPECT_EQ(ListNames(elsewhere_), "Units");
  }

  TempDir root_;
  fs::path app_;
  fs::path elsewhere_;
};

TEST_F(EndToEnd, CorrectsEveryUnitFileAndAddsTheRuleThenChangesNothingMore) {
  const fs::path units = app_ / "Units";
  const std::string body = "[Unit]\r\nName=" + kLatin + "\r\nForce=1 " + kLatin + kLatin + "\r\n";
  const std::string fixed =
      "[Unit]\r\nName=" + kCyrillic + "\r\nForce=1 " + kCyrillic + kCyrillic + "\r\n";
  WriteBytes(units / "a.ini", body);
  WriteBytes(units / "B.INI", "\0"s + kLatin);
  WriteBytes(units / "c.Ini", kLatin + "c");
  WriteBytes(units / "clean.ini", kCyrillic + "\r\n");
  WriteBytes(units / "empty.ini", "");
  WriteBytes(units / "x.ini.bak", body);
  WriteBytes(units / ".hidden.ini", body);
  WriteBytes(units / "notes.txt", body);
  fs::create_directory(units / "sub.ini");
  WriteBytes(units / "sub.ini" / "inner.ini", body);
  ASSERT_EQ(::mkfifo((units / "fifo.ini").c_str(), 0644), 0);
  WriteBytes(app_ / "Re.txt", "old^>>new^_|");
  WriteBytes(app_ / "other.ini", body);

  Run();

  std::map<std::string, std::string> expected = {
      {"Units/a.ini", fixed},
      {"Units/B.INI", "\0"s + kCyrillic},
      {"Units/c.Ini", kCyrillic + "c"},
      {"Units/clean.ini", kCyrillic + "\r\n"},
      {"Units/empty.ini", ""},
      {"Units/x.ini.bak", body},
      {"Units/.hidden.ini", body},
      {"Units/notes.txt", body},
      {"Units/sub.ini/inner.ini", body},
      {"Re.txt", "old^>>new^_|" + kEntry},
      {"other.ini", body},
  };
  std::map<std::string, std::string> actual = Snapshot(app_);
  actual.erase("datafix");
  EXPECT_EQ(actual, expected);
  EXPECT_TRUE(fs::is_fifo(units / "fifo.ini"));

  const struct stat list_before = StatOf(app_ / "Re.txt");
  const struct stat empty_before = StatOf(units / "empty.ini");
  ::sleep(1);  // So that a rewrite would show in the modification times.
  Run();
  actual = Snapshot(app_);
  actual.erase("datafix");
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(StatOf(app_ / "Re.txt").st_ino, list_before.st_ino);
  EXPECT_EQ(StatOf(app_ / "Re.txt").st_mtime, list_before.st_mtime);
  EXPECT_EQ(StatOf(units / "empty.ini").st_mtime, empty_before.st_mtime);
}

// Unit files are written and flushed to disk in batches.
TEST_F(EndToEnd, CorrectsEveryOneOfManyUnitFiles) {
  const fs::path units = app_ / "Units";
  const int count = 700;
  for (int i = 0; i < count; ++i) {
    WriteBytes(units / (std::to_string(i) + ".ini"), std::to_string(i) + kLatin);
  }
  Run();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(ReadBytes(units / (std::to_string(i) + ".ini")), std::to_string(i) + kCyrillic);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(units), fs::directory_iterator()), count);
}

TEST_F(EndToEnd, WithNothingToCorrectCreatesTheListHoldingTheRuleAlone) {
  fs::remove(app_ / "Units");
  Run();
  EXPECT_EQ(ListNames(app_), "Re.txt datafix");
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), kEntry);
}

TEST_F(EndToEnd, FindsItsDirectoryThroughALinkToTheExecutable) {
  WriteBytes(app_ / "Units" / "a.ini", kLatin);
  fs::create_symlink(app_ / "datafix", elsewhere_ / "datafix-link");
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
  EXPECT_EQ(fs::hard_link_count(units / "twin.ini"), 2u);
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

  Run(User::kUnprivileged);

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

  Run(User::kUnprivileged);

  fs::permissions(app_, fs::perms::owner_all);
  fs::permissions(app_ / "Units", fs::perms::owner_all);
  EXPECT_EQ(ReadBytes(app_ / "Units" / "a.ini"), kLatin);
  EXPECT_EQ(ListNames(app_), "Units datafix");
  EXPECT_EQ(ListNames(app_ / "Units"), "a.ini");
}

}  // namespace
}  // namespace datafix
