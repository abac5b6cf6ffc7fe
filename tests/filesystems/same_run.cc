#include "filesystems/same_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "end_to_end.h"
#include "platform/content_hash.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace datafix::testing {

namespace {

const std::string kBody = "[Unit]\r\nName=" + kLatin + "\r\nForce=1 " + kLatin + kLatin + "\r\n";

// Unit files to correct, in every letter case, and files beside them that are none.
void UnitFiles(const fs::path& app) {
  const fs::path units = app / "Units";
  fs::create_directories(units / "sub.ini");
  WriteBytes(units / "a.ini", kBody);
  WriteBytes(units / "B.INI", "\0"s + kLatin);
  WriteBytes(units / "c.Ini", kLatin + "c");
  WriteBytes(units / "clean.ini", kCyrillic + "\r\n");
  WriteBytes(units / "empty.ini", "");
  WriteBytes(units / "x.ini.bak", kBody);
  WriteBytes(units / ".hidden.ini", kBody);
  Hide(units / ".hidden.ini");
  WriteBytes(units / "notes.txt", kBody);
  WriteBytes(units / "sub.ini" / "inner.ini", kBody);
  WriteBytes(app / "other.ini", kBody);
}

// What UnitFiles leaves once corrected, with the list's bytes `list` (none: no list).
std::map<std::string, std::string> UnitFilesCorrected(const char* list) {
  std::map<std::string, std::string> files = {
      {"Units/a.ini",
       "[Unit]\r\nName=" + kCyrillic + "\r\nForce=1 " + kCyrillic + kCyrillic + "\r\n"},
      {"Units/B.INI", "\0"s + kCyrillic},
      {"Units/c.Ini", kCyrillic + "c"},
      {"Units/clean.ini", kCyrillic + "\r\n"},
      {"Units/empty.ini", ""},
      {"Units/x.ini.bak", kBody},
      {"Units/.hidden.ini", kBody},
      {"Units/notes.txt", kBody},
      {"Units/sub.ini/inner.ini", kBody},
      {"other.ini", kBody},
  };
  if (list != nullptr) files["Re.txt"] = list + kEntry;
  return files;
}

// Whether the name of the file `path` is one the tool gives its temporary files.
bool IsTemporary(const std::string& path) {
  return fs::u8path(path).filename().u8string().rfind(".datafix-", 0) == 0;
}

// A state of an application directory, the same on every file system: names that differ only
// in their letters' case cannot be told apart on FAT, so none are used.
struct Layout {
  const char* name;
  // Creates the files in `app`, an empty directory.
  void (*lay_out)(const fs::path& app);
  // The status of each of the two runs, and every regular file after them with its bytes.
  int status;
  std::map<std::string, std::string> expected;
};

// Unit files named in either letter case, hidden ones and names like them that are not unit
// files, with Re.txt there, missing, already holding the rule or a directory.
const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {"ListWithoutTheRule",
       [](const fs::path& app) {
         UnitFiles(app);
         WriteBytes(app / "Re.txt", "old^>>new^_|");
       },
       0, UnitFilesCorrected("old^>>new^_|")},
      {"NoList", UnitFiles, 0, UnitFilesCorrected("")},
      {"NothingToCorrect",
       [](const fs::path& app) {
         fs::create_directories(app / "Units");
         WriteBytes(app / "Units" / "clean.ini", kCyrillic);
         WriteBytes(app / "Units" / ".hidden.ini", kLatin);
         Hide(app / "Units" / ".hidden.ini");
         WriteBytes(app / "Re.txt", "old^>>new^_|" + kEntry);
       },
       0,
       {{"Units/clean.ini", kCyrillic},
        {"Units/.hidden.ini", kLatin},
        {"Re.txt", "old^>>new^_|" + kEntry}}},
      // So that a run that leaves something undone is compared too.
      {"ListIsADirectory",
       [](const fs::path& app) {
         UnitFiles(app);
         fs::create_directory(app / "Re.txt");
       },
       2, UnitFilesCorrected(nullptr)},
  };
  return layouts;
}

// What the tool left after one run, and after a second.
struct TwoRuns {
  int first_status = -1;
  // Every regular file of the application directory but the tool, with its bytes.
  std::map<std::string, std::string> after_first;
  int second_status = -1;
  std::map<std::string, std::string> after_second;
};

// Lays `layout` out in `app`, which must not exist, puts the tool there and runs it twice from
// `cwd`, which holds none of these files; checks what holds on any file system.
TwoRuns RunTwice(const fs::path& app, const Layout& layout, const fs::path& cwd) {
  const std::string exe_name = fs::path(DATAFIX_EXE).filename().u8string();
  EXPECT_TRUE(fs::create_directory(app)) << app;
  layout.lay_out(app);
  CopyProgram(DATAFIX_EXE, app / exe_name);
  TwoRuns runs;

  const ProgramRun first = RunProgram(app / exe_name, cwd);
  EXPECT_EQ(first.output, "");
  runs.first_status = first.exit_code;
  runs.after_first = Snapshot(app);
  runs.after_first.erase(exe_name);

  const ProgramRun second = RunProgram(app / exe_name, cwd);
  EXPECT_EQ(second.output, "");
  runs.second_status = second.exit_code;
  runs.after_second = Snapshot(app);
  runs.after_second.erase(exe_name);

  EXPECT_EQ(runs.first_status, layout.status);
  EXPECT_EQ(runs.after_first, layout.expected);
  EXPECT_EQ(runs.second_status, layout.status);
  EXPECT_EQ(runs.after_second, layout.expected);
  for (const auto& [path, bytes] : runs.after_first) EXPECT_FALSE(IsTemporary(path)) << path;
  return runs;
}

// The name an earlier version of the Linux build gave a temporary file of `target` that was
// to hold `content`: the content's hash after the random digits.
std::string NamedForContent(const std::string& target, const std::string& content) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hash(16, '0');
  std::uint64_t value = platform::HashOfContent(content);
  for (std::size_t at = hash.size(); at > 0; --at, value >>= 4) hash[at - 1] = kDigits[value & 0xF];
  return ".datafix-" + target + "-01234567-" + hash + ".tmp";
}

// The temporary files an interrupted run left, of files that are there and of files that are
// gone: complete (".new"), unfinished, and named by an earlier version for their content,
// which "d.ini"'s matches and "e.ini"'s does not.
void LeftByAnInterruptedRun(const fs::path& app) {
  const fs::path units = app / "Units";
  fs::create_directories(units);
  WriteBytes(units / "a.ini", kLatin);
  WriteBytes(units / ".datafix-a.ini-89abcdef.tmp", kCyrillic.substr(0, 1));
  WriteBytes(units / ".datafix-a.ini-76543210.new", "a" + kCyrillic);
  WriteBytes(units / ".datafix-b.ini-01234567.new", "b" + kLatin);
  WriteBytes(units / ".datafix-c.ini-01234567.tmp", kLatin);
  WriteBytes(units / fs::u8path(NamedForContent("d.ini", "d" + kLatin)), "d" + kLatin);
  WriteBytes(units / fs::u8path(NamedForContent("e.ini", "e" + kLatin)), "e" + kLatin + "x");
  WriteBytes(app / ".datafix-Re.txt-0123abcd.new", "old^>>new^_|");
}

}  // namespace

void ExpectLeftoversDealtWith(const fs::path& dir, bool rename_may_lose_target) {
  const TempDir temporary;
  const fs::path cwd = temporary.path() / "elsewhere";
  fs::create_directory(cwd);
  // A complete file is made only where a rename over a file is a removal and a rename: beside
  // a missing file it is what a run that stopped between the two left, on whatever file system
  // it is found, and it comes back. An earlier version named its files for their content on
  // every file system: where a rename never loses its target, their files were removed on
  // purpose, and stay so.
  std::map<std::string, std::string> expected = {{"Re.txt", "old^>>new^_|" + kEntry},
                                                 {"Units/a.ini", kCyrillic},
                                                 {"Units/b.ini", "b" + kCyrillic}};
  if (rename_may_lose_target) expected["Units/d.ini"] = "d" + kCyrillic;
  RunTwice(dir / "left", Layout{"LeftByAnInterruptedRun", LeftByAnInterruptedRun, 0, expected},
           cwd);
}

void ExpectSameAsInTheTemporaryDirectory(const fs::path& dir) {
  const TempDir temporary;
  const fs::path cwd = temporary.path() / "elsewhere";
  fs::create_directory(cwd);
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    const TwoRuns there = RunTwice(temporary.path() / layout.name, layout, cwd);
    const TwoRuns here = RunTwice(dir / layout.name, layout, cwd);
    EXPECT_EQ(here.first_status, there.first_status);
    EXPECT_EQ(here.after_first, there.after_first);
    EXPECT_EQ(here.second_status, there.second_status);
    EXPECT_EQ(here.after_second, there.after_second);
  }
}

void ExpectStatusTellsWhatIsThere(const fs::path& dir) {
  const fs::path app = dir / "told";
  const std::string exe_name = fs::path(DATAFIX_EXE).filename().u8string();
  fs::create_directories(app / "Units");
  CopyProgram(DATAFIX_EXE, app / exe_name);
  std::map<std::string, std::string> units;
  for (int number = 0; number < 8; ++number) {
    units["u" + std::to_string(number) + ".ini"] = "Force=" + std::to_string(number) + " " + kLatin;
  }
  for (const auto& [name, text] : units) WriteBytes(app / "Units" / name, text);
  const std::string list = "old^>>new^_|";
  WriteBytes(app / "Re.txt", list);
  const ProgramRun run = RunProgram(app / exe_name, dir);
  int left = 0;
  for (const auto& [name, text] : units) {
    const std::string now = ReadBytes(app / "Units" / name);
    const std::string corrected = text.substr(0, text.size() - 1) + "\xF1";
    EXPECT_TRUE(now == text || now == corrected) << name;
    if (now != corrected) left |= 1;
  }
  if (ReadBytes(app / "Re.txt") != list + kEntry) left |= 2;
  EXPECT_EQ(run.exit_code, left);
  EXPECT_EQ(run.output, "");
}

}  // namespace datafix::testing
