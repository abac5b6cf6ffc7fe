// Files that another program changes while the tool works on them. A unit file made longer or
// shorter after the tool has taken its length and before it reads it: the tool must correct
// exactly what the file then holds. A file saved after the tool read it and before its new
// content takes its place: the saved content must stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "fault/application_posix.h"
#include "support/files.h"

namespace datafix {
namespace {

using testing::Application;
using testing::Corrected;
using testing::kLatinSymbol;
using testing::TempDir;

// Lines of about 12 bytes, each with a mistyped symbol: 240 000 bytes in all.
std::string MovingFile() {
  std::string text;
  for (int line = 0; text.size() < 240000; ++line) {
    text += "F" + std::to_string(line % 1000000) + "=" + kLatinSymbol + "\r\n";
  }
  return text.substr(0, 240000);
}

struct Change {
  const char* name;
  // The length the file is given just before the tool opens it to read.
  std::size_t size;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const Change& row, std::ostream* out) { *out << row.name; }

class ChangingFile : public ::testing::TestWithParam<Change> {};

TEST_P(ChangingFile, KeepsAndCorrectsWhatTheFileHoldsWhenRead) {
  const Change& change = GetParam();
  const std::string before = MovingFile();
  // What another program appends: symbols too, so that a tail left unread would show.
  const std::string fill = "x" + kLatinSymbol;
  std::string held = before.substr(0, change.size);
  while (held.size() < change.size) held += fill.substr(0, change.size - held.size());

  testing::Fixture fixture;
  fixture.files["Units/moving.ini"] = {before, Corrected(held)};
  fixture.files["Units/still.ini"] = {kLatinSymbol, Corrected(kLatinSymbol)};
  fixture.files["Re.txt"] = {"", testing::kRuleEntry};
  const TempDir root;
  const Application app(root.path() / "app", fixture);
  const testing::ProgramRun run = app.Run({
      "DATAFIX_FAULT_CALLS=open",
      "DATAFIX_FAULT_PATH=moving.ini",
      "DATAFIX_FAULT_AT=1",
      "DATAFIX_FAULT_ACTION=resize",
      "DATAFIX_FAULT_SIZE=" + std::to_string(change.size),
      "DATAFIX_FAULT_FILL=" + fill,
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_TRUE(app.NothingElse());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangingFile,
    ::testing::Values(Change{"GrowsByAFewBytes", 240003}, Change{"GrowsByMoreThanItHeld", 600000},
                      Change{"ShrinksToHalf", 120000},
                      // Cut inside a symbol: its first two bytes stay as they are.
                      Change{"ShrinksIntoASymbol", 5}, Change{"ShrinksToOneByte", 1},
                      Change{"ShrinksToNothing", 0}),
    [](const ::testing::TestParamInfo<Change>& param) { return param.param.name; });

// A file that another program saves while the tool has its new content ready: `path`
// (relative to the application directory), which existed before the run or not.
struct Save {
  const char* name;
  const char* path;
  bool existed;
  // What the file system lacks (DATAFIX_FAULT_LACKING); empty: nothing.
  std::string lacking;
  // Which of the opens, renames and links that name the file comes just after the save.
  int at;
};

// Names the row in test listings.
void PrintTo(const Save& row, std::ostream* out) { *out << row.name; }

class SavedBeforeReplace : public ::testing::TestWithParam<Save> {};

TEST_P(SavedBeforeReplace, KeepsWhatWasSavedAndTheNextRunCorrectsIt) {
  const Save& save = GetParam();
  const std::string path = save.path;
  const bool unit_file = path.rfind("Units/", 0) == 0;
  // As long as the old content: only the file's times and identity tell the change.
  const std::string unit = "Load=" + kLatinSymbol;
  const std::string list = "old^>>new^_|";
  const std::string saved = unit_file ? "Save=" + kLatinSymbol : "sav^>>new^_|";
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {unit, Corrected(unit)};
  fixture.files["Units/b.ini"] = {unit, Corrected(unit)};
  if (save.existed) fixture.files["Re.txt"] = {list, list + testing::kRuleEntry};
  const TempDir root;
  const Application app(root.path() / "app", fixture);

  std::vector<std::string> lacking;
  if (!save.lacking.empty()) lacking.push_back("DATAFIX_FAULT_LACKING=" + save.lacking);
  std::vector<std::string> environment = {
      "DATAFIX_FAULT_CALLS=open,rename",
      "DATAFIX_FAULT_PATH=" + path.substr(path.rfind('/') + 1),
      "DATAFIX_FAULT_AT=" + std::to_string(save.at),
      "DATAFIX_FAULT_ACTION=rewrite",
      "DATAFIX_FAULT_FILL=" + saved,
      "DATAFIX_FAULT_FILE=" + (app.dir() / path).string(),
  };
  environment.insert(environment.end(), lacking.begin(), lacking.end());
  const testing::ProgramRun run = app.Run(environment);

  EXPECT_EQ(run.exit_code, unit_file ? 1 : 2);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(testing::ReadBytes(app.dir() / path), saved);
  EXPECT_EQ(testing::ReadBytes(app.dir() / "Units/b.ini"), Corrected(unit));
  if (unit_file) {
    EXPECT_EQ(testing::ReadBytes(app.dir() / "Re.txt"), list + testing::kRuleEntry);
  } else {
    EXPECT_EQ(testing::ReadBytes(app.dir() / "Units/a.ini"), Corrected(unit));
  }
  EXPECT_EQ(testing::ListNames(app.dir() / "Units"), "a.ini b.ini");
  EXPECT_EQ(testing::ListNames(app.dir()), "Re.txt Units datafix");

  EXPECT_EQ(app.Run(lacking).exit_code, 0);
  EXPECT_EQ(testing::ReadBytes(app.dir() / path),
            unit_file ? Corrected(saved) : saved + testing::kRuleEntry);
  EXPECT_EQ(testing::ListNames(app.dir()), "Re.txt Units datafix");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SavedBeforeReplace,
    // The calls that name a file that is there: the open that reads it, the creation of its
    // temporary file, the rename. Saved just before the second, after the read.
    ::testing::Values(Save{"UnitFile", "Units/a.ini", true, "", 2},
                      Save{"List", "Re.txt", true, "", 2},
                      // A list created meanwhile is never overwritten by one made from nothing:
                      // created just before the rename that may not replace it, once the look
                      // that found no list is past.
                      Save{"ListCreated", "Re.txt", false, "", 2},
                      // Where a rename cannot refuse to replace and no link can be made (FAT,
                      // exFAT): created as the rename tries to link (the calls that name the
                      // list: the temporary file's creation, the rename with the flag, the
                      // link, the plain rename), so only the look just before the plain rename
                      // can see it.
                      Save{"ListCreatedWhereRenamesCannotRefuse", "Re.txt", false,
                           "noreplace,links", 3}),
    [](const ::testing::TestParamInfo<Save>& param) { return std::string(param.param.name); });

// What another program appends to a unit file with two names, through the other name, while
// the tool writes it in place; and the exit status that then tells what is left.
struct Append {
  const char* name;
  std::string appended;
  int status;
};

void PrintTo(const Append& row, std::ostream* out) { *out << row.name; }

class AppendedMeanwhile : public ::testing::TestWithParam<Append> {};

TEST_P(AppendedMeanwhile, StaysAfterTheCorrectedBytes) {
  const Append& row = GetParam();
  const std::string unit = "Load=" + kLatinSymbol + "\r\n";
  const std::string after = Corrected(unit) + row.appended;
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {unit, after};
  fixture.files["a-outside"] = {unit, after};
  fixture.hard_links.emplace_back("Units/a.ini", "a-outside");
  fixture.files["Re.txt"] = {testing::kRuleEntry, testing::kRuleEntry};
  const TempDir root;
  const Application app(root.path() / "app", fixture);
  // Just before the one write of the run, the one in place.
  const testing::ProgramRun run = app.Run({
      "DATAFIX_FAULT_CALLS=write",
      "DATAFIX_FAULT_AT=1",
      "DATAFIX_FAULT_ACTION=resize",
      "DATAFIX_FAULT_SIZE=" + std::to_string(unit.size() + row.appended.size()),
      "DATAFIX_FAULT_FILL=" + row.appended,
      "DATAFIX_FAULT_FILE=" + (app.dir() / "a-outside").string(),
  });
  EXPECT_EQ(run.exit_code, row.status);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_EQ(testing::LinkCount(app.dir() / "a-outside"), 2u);
  EXPECT_TRUE(app.NothingElse());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppendedMeanwhile,
    ::testing::Values(Append{"NothingToCorrect", "Added=28 bytes, nothing else\r\n", 0},
                      // Left for the next run, which corrects it.
                      Append{"ASymbolToCorrect", "Added=" + kLatinSymbol, 1}),
    [](const ::testing::TestParamInfo<Append>& param) { return std::string(param.param.name); });

// A unit file reached through two names in "Units": the second finds it corrected.
struct SecondName {
  const char* name;
  bool symbolic;
};

void PrintTo(const SecondName& row, std::ostream* out) { *out << row.name; }

class TwoNames : public ::testing::TestWithParam<SecondName> {};

TEST_P(TwoNames, CountAsCorrectedOnceTheFileIs) {
  const std::string unit = "Load=" + kLatinSymbol;
  testing::Fixture fixture;
  fixture.files["Units/b.ini"] = {unit, Corrected(unit)};
  fixture.files["Re.txt"] = {testing::kRuleEntry, testing::kRuleEntry};
  const TempDir root;
  const Application app(root.path() / "app", fixture);
  if (GetParam().symbolic) {
    std::filesystem::create_symlink("b.ini", app.dir() / "Units/a.ini");
  } else {
    std::filesystem::create_hard_link(app.dir() / "Units/b.ini", app.dir() / "Units/a.ini");
  }
  const testing::ProgramRun run = app.Run();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(testing::ReadBytes(app.dir() / "Units/a.ini"), Corrected(unit));
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_EQ(testing::ListNames(app.dir() / "Units"), "a.ini b.ini");
}

INSTANTIATE_TEST_SUITE_P(Table, TwoNames,
                         ::testing::Values(SecondName{"SymbolicLink", true},
                                           SecondName{"HardLink", false}),
                         [](const ::testing::TestParamInfo<SecondName>& param) {
                           return std::string(param.param.name);
                         });

// Two runs at once over the same files, each finding some of them corrected by the other
// between its read and its replace, or its own temporary files taken for leftovers.
TEST(TwoRunsAtOnce, BothEndWithNothingLeft) {
  testing::Fixture fixture;
  for (int i = 0; i < 3000; ++i) {
    const std::string unit = "Unit=" + std::to_string(i) + "\r\nLoad=" + kLatinSymbol;
    fixture.files["Units/u" + std::to_string(i) + ".ini"] = {unit, Corrected(unit)};
  }
  fixture.files["Re.txt"] = {"old^>>new^_|", "old^>>new^_|" + testing::kRuleEntry};
  const TempDir root;
  const Application app(root.path() / "app", fixture);
  std::future<testing::ProgramRun> first =
      std::async(std::launch::async, [&] { return app.Run(); });
  const testing::ProgramRun second = app.Run();
  EXPECT_EQ(first.get().exit_code, 0);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_TRUE(app.NothingElse());
}

}  // namespace
}  // namespace datafix
