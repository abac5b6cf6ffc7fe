// The tool writing unit files in place, as a run without CAP_SYS_ADMIN does (every ordinary
// user, and root in a default container): a flush, write or close that fails keeps the file's
// bit, another program's save between two pieces is never lengthened again nor mixed with the
// old content, an edit elsewhere survives, and a file with nothing to correct is only read.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fault/application_posix.h"
#include "support/files.h"
#include "support/process.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::Application;
using testing::TempDir;
using testing::User;

const std::string kUnit = "Force=1 " + testing::kLatinSymbol + "\r\n";
const std::string kList = "old^>>new^_|";

// A unit file and a list, each needing the tool: the unit file's are the first writes and the
// first flush of the run.
testing::Fixture SmallFixture() {
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {kUnit, testing::Corrected(kUnit)};
  fixture.files["Re.txt"] = {kList, kList + testing::kRuleEntry};
  return fixture;
}

struct FailedCall {
  const char* name;
  // The kind of call counted (DATAFIX_FAULT_CALLS), on paths holding `path` when it is set
  // (writes are counted on every file), and which of them fails with EIO.
  const char* calls;
  const char* path;
  int at;
  // The function that must have been failed.
  const char* function;
  // The status the run must give, and what "Units/a.ini" then holds: its old bytes or its new.
  int status;
  bool a_new;
};

void PrintTo(const FailedCall& row, std::ostream* out) { *out << row.name; }

class InPlaceFailure : public ::testing::TestWithParam<FailedCall> {};

// Whatever the file shows when read again through the cache, a write that may not have
// reached the disk is not done.
TEST_P(InPlaceFailure, KeepsTheBitOfTheFile) {
  const FailedCall& row = GetParam();
  const TempDir root;
  const testing::Fixture fixture = SmallFixture();
  const Application app(root.path() / "app", fixture);
  const fs::path reached = root.path() / "reached";
  std::vector<std::string> environment = {
      std::string("DATAFIX_FAULT_CALLS=") + row.calls,
      "DATAFIX_FAULT_AT=" + std::to_string(row.at),
      "DATAFIX_FAULT_ACTION=fail",
      "DATAFIX_FAULT_ERRNO=5",
      "DATAFIX_FAULT_REACHED=" + reached.string(),
  };
  if (row.path != nullptr) environment.push_back(std::string("DATAFIX_FAULT_PATH=") + row.path);
  const testing::ProgramRun run = app.Run(environment, User::kWithoutAdmin);
  ASSERT_TRUE(fs::exists(reached)) << "the run made fewer such calls";
  EXPECT_EQ(testing::ReadBytes(reached), row.function);
  EXPECT_EQ(run.exit_code, row.status);
  EXPECT_EQ(testing::ReadBytes(app.dir() / "Units/a.ini"),
            row.a_new ? testing::Corrected(kUnit) : kUnit);
  EXPECT_EQ(testing::ReadBytes(app.dir() / "Re.txt"), kList + testing::kRuleEntry);
  EXPECT_TRUE(app.NothingElse());
  EXPECT_EQ(app.Run({}, User::kWithoutAdmin).exit_code, 0);
  EXPECT_TRUE(app.EachFileNew());
}

INSTANTIATE_TEST_SUITE_P(
    Table, InPlaceFailure,
    ::testing::Values(
        // The flush of the unit file's content: it is left, though it reads new.
        FailedCall{"FlushOfTheUnitFile", "sync", nullptr, 1, "fsync", 1, true},
        FailedCall{"WriteOfTheUnitFile", "write", nullptr, 1, "pwrite", 1, false},
        // The first close of the file is of the open that read it.
        FailedCall{"CloseAfterWritingAUnitFile", "close", "a.ini", 2, "close", 1, true}),
    [](const ::testing::TestParamInfo<FailedCall>& param) {
      return std::string(param.param.name);
    });

struct Save {
  const char* name;
  // Which write of the run (the file's are its first) comes after another program's save, and
  // the save's content.
  int at;
  std::string saved;
  // The status the run must give and what the file must then hold.
  int status;
  std::string after;
};

void PrintTo(const Save& row, std::ostream* out) { *out << row.name; }

// Lines of filler, none of them a symbol, as long as `size` bytes.
std::string Filler(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "Comment=\xEF\xF0\xE8\xEC\xE5\xF0\r\n";
  text.resize(size);
  return text;
}

// A file in which two symbols stand 8 KiB apart, each a piece of its own, the second well
// before the end.
const std::string kTwoPieces = "Force=1 " + testing::kLatinSymbol + "\r\n" + Filler(8192) +
                               "Mass=2 " + testing::kLatinSymbol + "\r\n" + Filler(100);
// Where the second piece is written: the last byte of the second symbol.
const std::size_t kSecondPiece = kTwoPieces.rfind(testing::kLatinSymbol) + 2;

// kTwoPieces with one byte of the filler between the symbols changed, as another program's
// edit of the same length.
std::string EditedBetween() {
  std::string edited = kTwoPieces;
  edited[4000] = '#';
  return edited;
}

// `saved`, shorter than the file, lengthened again by the write of the second piece: zeros up
// to it, then its one byte.
std::string CutAndLengthened(const std::string& saved) {
  return saved + std::string(kSecondPiece - saved.size(), '\0') + "\xF1";
}

class SavedWhileWritten : public ::testing::TestWithParam<Save> {};

// Another program saves the file while the tool writes it in place: only the changed bytes
// are written, so an edit elsewhere survives, and a file whose length changed under the write
// is never reported done, whatever it holds.
TEST_P(SavedWhileWritten, KeepsTheSaveOrTellsTheMixture) {
  const Save& row = GetParam();
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {kTwoPieces, row.after};
  fixture.files["Re.txt"] = {kList, kList + testing::kRuleEntry};
  const TempDir root;
  const Application app(root.path() / "app", fixture);
  const fs::path file = app.dir() / "Units" / "a.ini";
  const fs::path reached = root.path() / "reached";
  const testing::ProgramRun run = app.Run(
      {
          "DATAFIX_FAULT_CALLS=write",
          "DATAFIX_FAULT_AT=" + std::to_string(row.at),
          "DATAFIX_FAULT_ACTION=rewrite",
          "DATAFIX_FAULT_FILL=" + row.saved,
          "DATAFIX_FAULT_FILE=" + file.string(),
          "DATAFIX_FAULT_REACHED=" + reached.string(),
      },
      User::kWithoutAdmin);
  ASSERT_TRUE(fs::exists(reached)) << "the file was written in fewer pieces";
  EXPECT_EQ(run.exit_code, row.status);
  EXPECT_EQ(testing::ReadBytes(file), row.after);
  EXPECT_EQ(testing::ReadBytes(app.dir() / "Re.txt"), kList + testing::kRuleEntry);
  EXPECT_TRUE(app.NothingElse());
  EXPECT_EQ(app.Run({}, User::kWithoutAdmin).exit_code, 0);
  EXPECT_EQ(testing::ReadBytes(file), testing::Corrected(row.after));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SavedWhileWritten,
    ::testing::Values(
        // An edit of the same length between the symbols, made as the tool begins to write:
        // only the symbols are written, and the edit survives.
        Save{"EditOfTheSameLengthElsewhere", 1, EditedBetween(), 0,
             testing::Corrected(EditedBetween())},
        // A shorter save just before the second piece, which lengthens it again: a mixture,
        // never done, whether it shows the symbol or not.
        Save{"ShorterSaveHoldingTheSymbol", 2, "Save=1 " + testing::kLatinSymbol, 1,
             CutAndLengthened("Save=1 " + testing::kLatinSymbol)},
        Save{"ShorterSaveWithoutTheSymbol", 2, "Save=1 " + testing::kCyrillicSymbol, 1,
             CutAndLengthened("Save=1 " + testing::kCyrillicSymbol)}),
    [](const ::testing::TestParamInfo<Save>& param) { return std::string(param.param.name); });

struct Reader {
  const char* name;
  User user;
  // The names in "Units" that the run opens for writing and closes, temporary files aside.
  std::set<std::string> written;
};

void PrintTo(const Reader& row, std::ostream* out) { *out << row.name; }

class OnlyRead : public ::testing::TestWithParam<Reader> {};

// An open for writing copies a file up out of an overlay's lower layer and wakes whoever
// watches for written files: a file that needs nothing is opened for reading only, and one
// that is replaced is never opened for writing at all.
TEST_P(OnlyRead, AFileOpenedForWritingIsOneWrittenInPlace) {
  const Reader& row = GetParam();
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {kUnit, testing::Corrected(kUnit)};
  const std::string clean = "Force=1 " + testing::kCyrillicSymbol + "\r\n";
  fixture.files["Units/clean.ini"] = {clean, clean};
  fixture.files["Re.txt"] = {kList + testing::kRuleEntry, kList + testing::kRuleEntry};
  const TempDir root;
  const Application app(root.path() / "app", fixture);
  if (row.user == User::kUnprivileged) testing::GiveToUnprivileged(app.dir());
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (app.dir() / "Units").c_str(), IN_CLOSE_WRITE), 0);
  const testing::ProgramRun run = app.Run({}, row.user);
  std::set<std::string> written;
  alignas(inotify_event) char events[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (ssize_t size; (size = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      const std::string name = event->len > 0 ? event->name : "";
      if (!testing::IsStagingName(name)) written.insert(name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(written, row.written);
  EXPECT_TRUE(app.EachFileNew());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OnlyRead,
    ::testing::Values(Reader{"Replacing", User::kCurrent, {}},
                      Reader{"InPlaceWithoutAdmin", User::kWithoutAdmin, {"a.ini"}},
                      Reader{"InPlaceAsAnOrdinaryUser", User::kUnprivileged, {"a.ini"}}),
    [](const ::testing::TestParamInfo<Reader>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace datafix
