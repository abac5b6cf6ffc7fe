// Files that another program changes while the tool works on them. A unit file made longer or
// shorter after the tool has taken its length and before it reads it: the tool must correct
// exactly what the file then holds. A file saved after the tool read it and before its new
// content takes its place: the saved content must stay.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fault/application.h"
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

}  // namespace
}  // namespace datafix
