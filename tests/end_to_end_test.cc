// The built tool, copied into an application directory and run from somewhere else: what
// it does alike on every platform.
#include "end_to_end.h"

#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace datafix {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::EndToEnd;
using testing::ExitStatus;
using testing::FileIdentity;
using testing::Hide;
using testing::kCyrillic;
using testing::kEntry;
using testing::kLatin;
using testing::kRowList;
using testing::kRowListWithTheRule;
using testing::kRowUnitFile;
using testing::kRowUnitFileCorrected;
using testing::ListNames;
using testing::ReadBytes;
using testing::SetReadOnly;
using testing::Snapshot;
using testing::StatusCase;
using testing::StatusCaseName;
using testing::WriteBytes;

// Two runs over one directory: the first must give exactly the expected snapshot, the second must
// leave the same bytes and not touch the list or the empty file.
TEST_F(EndToEnd, CorrectsEveryUnitFileAndAddsTheRuleThenChangesNothingMore) {
  const fs::path units = app_ / "Units";
  const std::string body = "[Unit]\r\nName=" + kLatin + "\r\nForce=1 " + kLatin + kLatin + "\r\n";
  // The two symbols differ only in their last byte, 63 against F1, so the corrected file keeps its
  // length. The body holds three of them, two side by side, so a search that stopped after one
  // match or skipped past its neighbour would show.
  const std::string fixed =
      "[Unit]\r\nName=" + kCyrillic + "\r\nForce=1 " + kCyrillic + kCyrillic + "\r\n";
  WriteBytes(units / "a.ini", body);
  // The s suffix keeps the NUL as a one-byte string; as a plain literal it would end at once and
  // add nothing. The symbol after it must still be found, and the upper-case extension must still
  // count.
  WriteBytes(units / "B.INI", "\0"s + kLatin);
  WriteBytes(units / "c.Ini", kLatin + "c");
  WriteBytes(units / "clean.ini", kCyrillic + "\r\n");
  WriteBytes(units / "empty.ini", "");
  // From here on the same uncorrected body goes into files that must stay as they are: another
  // extension, a hidden file, a subdirectory whose own name ends in .ini, and a file outside
  // Units.
  WriteBytes(units / "x.ini.bak", body);
  WriteBytes(units / ".hidden.ini", body);
  Hide(units / ".hidden.ini");
  WriteBytes(units / "notes.txt", body);
  fs::create_directory(units / "sub.ini");
  WriteBytes(units / "sub.ini" / "inner.ini", body);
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
  // The copy of the tool lies in the same directory and is no part of the expected content.
  actual.erase(exe_name_);
  EXPECT_EQ(actual, expected);

  // Taken after the first run, so that the comparisons below judge the second run alone.
  const std::string list_before = FileIdentity(app_ / "Re.txt");
  const fs::file_time_type list_time = fs::last_write_time(app_ / "Re.txt");
  const fs::file_time_type empty_time = fs::last_write_time(units / "empty.ini");
  // So that a rewrite would show in the modification times.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The list now ends with the rule, so a run that appended it without looking would show it
  // twice.
  Run();
  actual = Snapshot(app_);
  actual.erase(exe_name_);
  EXPECT_EQ(actual, expected);
  // An empty identity would make the comparison below pass without proving anything.
  EXPECT_NE(list_before, "");
  EXPECT_EQ(FileIdentity(app_ / "Re.txt"), list_before);
  EXPECT_EQ(fs::last_write_time(app_ / "Re.txt"), list_time);
  EXPECT_EQ(fs::last_write_time(units / "empty.ini"), empty_time);
}

// Unit files are written and flushed to disk in batches.
TEST_F(EndToEnd, CorrectsEveryOneOfManyUnitFiles) {
  const fs::path units = app_ / "Units";
  const int count = 700;
  for (int i = 0; i < count; ++i) {
    // The number makes each content unique, so bytes written to the wrong file show: 12.ini must
    // go from "12" and the Latin symbol to "12" and the Cyrillic one.
    WriteBytes(units / (std::to_string(i) + ".ini"), std::to_string(i) + kLatin);
  }
  Run();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(ReadBytes(units / (std::to_string(i) + ".ini")), std::to_string(i) + kCyrillic);
  }
  // Counts all entries, so a temporary file left behind in Units would make it more than 700.
  EXPECT_EQ(std::distance(fs::directory_iterator(units), fs::directory_iterator()), count);
}

TEST_F(EndToEnd, WithNothingToCorrectCreatesTheListHoldingTheRuleAlone) {
  // Removes only an empty directory, which Units still is as the fixture made it.
  fs::remove(app_ / "Units");
  Run();
  EXPECT_EQ(ListNames(app_), "Re.txt " + exe_name_);
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), kEntry);
}

void ReadOnlyUnitFile(const fs::path& app) { SetReadOnly(app / "Units" / "a.ini"); }

void ReadOnlyList(const fs::path& app) { SetReadOnly(app / "Re.txt"); }

// The status adds 1 for a unit file left uncorrected and 2 for a list left without the rule. The
// last two columns are the bytes of Units/a.ini and Re.txt after the run.
const StatusCase kStatusCases[] = {
    {"AllToCorrect", [](const fs::path&) {}, 0, kRowUnitFileCorrected, kRowListWithTheRule},
    {"NothingThere",
     [](const fs::path& app) {
       fs::remove_all(app / "Units");
       fs::remove(app / "Re.txt");
     },
     0, std::nullopt, kEntry},
    {"UnitsIsAFile",
     [](const fs::path& app) {
       fs::remove_all(app / "Units");
       WriteBytes(app / "Units", kLatin);
     },
     0, std::nullopt, kRowListWithTheRule},
    {"DirectoryNamedLikeAUnitFile",
     [](const fs::path& app) { fs::create_directory(app / "Units" / "sub.ini"); }, 0,
     kRowUnitFileCorrected, kRowListWithTheRule},
    {"ReadOnlyUnitFileWithTheSymbol", ReadOnlyUnitFile, 1, kRowUnitFile, kRowListWithTheRule},
    {"ReadOnlyUnitFilesWithNothingToCorrect",
     [](const fs::path& app) {
       // Written before the read-only mark, which could refuse the write. With nothing to correct
       // in either file, being read-only costs no status bit.
       WriteBytes(app / "Units" / "a.ini", kRowUnitFileCorrected);
       WriteBytes(app / "Units" / "empty.ini", "");
       SetReadOnly(app / "Units" / "a.ini");
       SetReadOnly(app / "Units" / "empty.ini");
     },
     0, kRowUnitFileCorrected, kRowListWithTheRule},
    {"ReadOnlyListWithoutTheRule", ReadOnlyList, 2, kRowUnitFileCorrected, kRowList},
    {"ReadOnlyListWithTheRule",
     [](const fs::path& app) {
       WriteBytes(app / "Re.txt", kRowListWithTheRule);
       SetReadOnly(app / "Re.txt");
     },
     0, kRowUnitFileCorrected, kRowListWithTheRule},
    {"ListIsADirectory",
     [](const fs::path& app) {
       // The file has to go first, since a directory cannot be created over it. The list column is
       // nullopt because a directory is no regular file.
       fs::remove(app / "Re.txt");
       fs::create_directory(app / "Re.txt");
     },
     2, kRowUnitFileCorrected, std::nullopt},
    // Written in place, a list of another length could be left half old, half new.
    {"ListWithASecondName",
     [](const fs::path& app) { fs::create_hard_link(app / "Re.txt", app / "Re-link.txt"); }, 2,
     kRowUnitFileCorrected, kRowList},
    {"UnitFileWithASecondName",
     [](const fs::path& app) { fs::create_hard_link(app / "Units" / "a.ini", app / "twin"); }, 0,
     kRowUnitFileCorrected, kRowListWithTheRule},
    {"ReadOnlyUnitFileAndList",
     [](const fs::path& app) {
       // Both corrections fail, so the bits combine: 1 + 2 = 3.
       ReadOnlyUnitFile(app);
       ReadOnlyList(app);
     },
     3, kRowUnitFile, kRowList},
};

INSTANTIATE_TEST_SUITE_P(Table, ExitStatus, ::testing::ValuesIn(kStatusCases), StatusCaseName);

}  // namespace
}  // namespace datafix
