// A unit file that another program changes between datafix.exe's read of it and its write: a
// save made while the tool waits for that program to let go, and a rename of the file away,
// with a new file put under its name, while the tool writes it in place. What the other program
// put under the name stays as it is, and the exit status says what that file holds.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "fault/application_win32.h"
#include "support/files.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::Application;
using testing::TempDir;
using testing::Watch;

// Closes a handle when it goes out of scope.
struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A unit file beside the one changed, which the run corrects, and the list of rules.
const std::string kOtherBefore = "Force=5 \xEA\xE3\x63\r\n";
const std::string kOtherAfter = "Force=5 \xEA\xE3\xF1\r\n";
const std::string kListBefore = "old^>>new^_|";
const std::string kListAfter = kListBefore + testing::kRuleEntry;

struct Save {
  const char* name;
  // What the application saves over "a.ini" while the tool waits, as long as the old text.
  std::string saved;
  // The run's exit status.
  int status;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const Save& row, std::ostream* out) { *out << row.name; }

// What "a.ini" holds when the application opens it.
const std::string kTextBeforeTheSave = "Force=1 \xEA\xE3\x63\r\nMass=2 \xEA\xE3\x63\r\n";

class SavedDuringAWait : public ::testing::TestWithParam<Save> {};

// The application has "a.ini" open for writing and lets others read it only: the tool reads
// it, and its open for writing is refused. While the tool waits there, the application saves
// another text of the same length, puts the file's last-write time back to what it was, and
// lets go. The volumes say FAT32, whose times are too coarse to tell that save from the text
// read. The tool must not write the correction of the text it read over the save.
TEST_P(SavedDuringAWait, TheSaveStaysAndTheStatusSaysWhatItHolds) {
  const Save& row = GetParam();
  ASSERT_EQ(row.saved.size(), kTextBeforeTheSave.size());
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {kTextBeforeTheSave, row.saved};
  fixture.files["Units/b.ini"] = {kOtherBefore, kOtherAfter};
  fixture.files["Re.txt"] = {kListBefore, kListAfter};
  const TempDir scratch;
  const Application app(scratch.path() / "app", fixture);
  UniqueHandle held(::CreateFileW((app.dir() / "Units" / "a.ini").c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
  FILETIME written_at;
  ASSERT_TRUE(::GetFileTime(held.get(), nullptr, nullptr, &written_at));

  bool saved = false;
  bool time_put_back = false;
  testing::FaultPlan plan;
  plan.play_fat = true;
  plan.watch = Watch::kWaitAtRefusedWrite;
  plan.watched = L"a.ini";
  plan.at_refusal = [&] {
    DWORD count = 0;
    saved = ::SetFilePointerEx(held.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN) &&
            ::WriteFile(held.get(), row.saved.data(), static_cast<DWORD>(row.saved.size()), &count,
                        nullptr) &&
            count == row.saved.size();
    FILETIME now{};
    time_put_back = ::SetFileTime(held.get(), nullptr, nullptr, &written_at) &&
                    ::GetFileTime(held.get(), nullptr, nullptr, &now) &&
                    ::CompareFileTime(&now, &written_at) == 0;
    held.reset();
  };
  const testing::FaultyRun faulty = app.RunWithFault(plan);
  held.reset();
  ASSERT_TRUE(faulty.installed) << faulty.run.output;
  // The save came after the tool's read and while its write waited, within the old tick.
  ASSERT_TRUE(faulty.watched_refused);
  ASSERT_GT(faulty.watched_reads_at_refusal, 0);
  ASSERT_TRUE(faulty.at_refusal_called);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(time_put_back);

  EXPECT_EQ(faulty.run.output, "");
  EXPECT_EQ(faulty.run.exit_code, row.status);
  for (const auto& [path, states] : fixture.files) {
    EXPECT_EQ(testing::ReadBytes(app.dir() / path), states.after) << path;
  }
  EXPECT_TRUE(app.NothingElse());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SavedDuringAWait,
    ::testing::Values(
        Save{"SaveHoldsTheSymbol", "Force=3 \xEA\xE3\x63\r\nMass=4 \xEA\xE3\xF1\r\n", 1},
        Save{"SaveWithoutTheSymbol", "Force=3 \xEA\xE3\xF1\r\nMass=4 \xEA\xE3\xF1\r\n", 0}),
    [](const ::testing::TestParamInfo<Save>& param) { return param.param.name; });

struct RenamedAway {
  const char* name;
  // What the new "a.ini" holds.
  std::string new_text;
  // The run's exit status.
  int status;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const RenamedAway& row, std::ostream* out) { *out << row.name; }

// Four pieces of the longest the tool writes at once, a symbol in each 4 KiB: the write goes
// on piece after piece into the file renamed away.
constexpr std::size_t kBigSize = std::size_t{4} << 20;

class RenamedAwayDuringAWrite : public ::testing::TestWithParam<RenamedAway> {};

// As the tool starts to write the big "a.ini" in place, another program renames it to
// "a.ini.bak" and puts a short new "a.ini" in its place. The tool's handle follows the old file,
// and only its length is checked between pieces, so every piece lands there: "a.ini.bak" holds
// the whole correction of the old text. Once written, the name leads to another file, which the
// tool never wrote: it stays as it is, and the status tells whether it holds the symbol.
TEST_P(RenamedAwayDuringAWrite, TheNewFileStaysAndTheStatusSaysWhatItHolds) {
  const RenamedAway& row = GetParam();
  const std::string big = testing::LargeUnitFile(kBigSize);
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {big, row.new_text};
  fixture.files["Units/b.ini"] = {kOtherBefore, kOtherAfter};
  fixture.files["Re.txt"] = {kListBefore, kListAfter};
  const TempDir scratch;
  const Application app(scratch.path() / "app", fixture);
  testing::FaultPlan plan;
  plan.watch = Watch::kRenameAwayAtWrite;
  plan.watched = L"a.ini";
  plan.new_content = row.new_text;
  const testing::FaultyRun faulty = app.RunWithFault(plan);
  ASSERT_TRUE(faulty.installed) << faulty.run.output;
  // The rename and the new file came before the first write, and the writes went on through the
  // handle that followed the old file.
  ASSERT_TRUE(faulty.renamed_away);
  ASSERT_GT(faulty.writes_after_rename, 1);

  EXPECT_EQ(faulty.run.output, "");
  EXPECT_EQ(faulty.run.exit_code, row.status);
  for (const auto& [path, states] : fixture.files) {
    EXPECT_EQ(testing::ReadBytes(app.dir() / path), states.after) << path;
  }
  EXPECT_TRUE(testing::ReadBytes(app.dir() / "Units" / "a.ini.bak") == testing::Corrected(big));
  EXPECT_EQ(testing::ListNames(app.dir() / "Units"), "a.ini a.ini.bak b.ini");
  EXPECT_EQ(testing::ListNames(app.dir()), "Re.txt Units datafix.exe");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RenamedAwayDuringAWrite,
    ::testing::Values(RenamedAway{"NewFileHoldsTheSymbol", "Mass=7 \xEA\xE3\x63\r\n", 1},
                      RenamedAway{"NewFileWithoutTheSymbol", "Mass=7 \xEA\xE3\xF1\r\n", 0}),
    [](const ::testing::TestParamInfo<RenamedAway>& param) { return param.param.name; });

}  // namespace
}  // namespace datafix
