// A program that reacts to each unit file that datafix.exe has just closed after reading it (a
// scanner, a sync client) and holds it for a moment, so that the tool's open for writing, which
// comes right after, is refused: each file so held waits for its own hold while the others go
// on, and the waits overlap rather than add up with the number of files.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "fault/application_win32.h"
#include "support/files.h"

namespace datafix {
namespace {

using testing::Application;
using testing::TempDir;

// `unit_files` unit files of a few KiB, each with symbols to correct, and a list of rules
// without the tool's rule; each file's content after the run is spelled out beside its old one.
testing::Fixture FolderFixture(int unit_files) {
  testing::Fixture fixture;
  for (int i = 0; i < unit_files; ++i) {
    std::string before = "[Unit]\r\nName=Unit " + std::to_string(i) + "\r\n";
    std::string after = before;
    for (int line = 0; line < 60 + i % 40; ++line) {
      const std::string start = "Force" + std::to_string(line) + "=" + std::to_string(i * line);
      before += start + " \xEA\xE3\x63\r\n";
      after += start + " \xEA\xE3\xF1\r\n";
    }
    fixture.files["Units/unit" + std::to_string(i) + ".ini"] = {before, after};
  }
  const std::string rules = "word^>>other^_|";
  fixture.files["Re.txt"] = {rules,
                             rules +
                                 "\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xEE\xE9^>>\xE0\xF0\xEC\xE8"
                                 "\xF0\xEE\xE2\xE0\xED\xED\xEE\xE9^_|"};
  return fixture;
}

// The longest pause the batch's held-file scheduler makes between two tries of a file, in ms.
constexpr std::int64_t kLongestPause = 160;
// How long the scheduler tries one file at one step, in ms: a file held longer is left.
constexpr std::int64_t kStepBudget = 2000;
// What two runs of the same work may differ by, in ms, on a machine where other programs build
// and test meanwhile: under Wine, 200 files took from 2.6 s to 8 s, and a run with every file
// held once read, which opens each twice and flushes each on its own, some seconds more.
constexpr std::int64_t kBusyMachine = 15000;

struct Holding {
  const char* name;
  // The sharing the holder lets the tool have, and how long it holds each unit file.
  DWORD share;
  DWORD hold_ms;
  int unit_files;
  // Whether the tool's open for writing is refused while a file is held.
  bool refused;
  // The bare name of the unit file held for good, or nullptr.
  const char* held_for_good;
  // The run's exit status.
  int status;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const Holding& row, std::ostream* out) { *out << row.name; }

class HeldOnceRead : public ::testing::TestWithParam<Holding> {};

// A file held from its read on is written once its hold is over, and checked to be the file read
// first. Files are read one after another, so each hold ends by one hold after the last read;
// the scheduler tries a held file again at most one longest pause after its hold ends. So the
// pauses asked for stay within one hold and one longest pause, whatever the number of files, and
// the run takes what the same run with nothing held takes plus that much: the bounds allow twice
// both, and the time bound what a busy machine adds to the work itself. A file held for good
// costs its step budget at the open and as much again for the read that tells it still needs
// its correction. Waited out one file after another, the holds would add up: 20 files held for
// 50 ms alone would ask for well over a second of pauses.
TEST_P(HeldOnceRead, TheWaitsOverlapAndEveryFileIsCorrected) {
  const Holding& holding = GetParam();
  const TempDir scratch;
  const testing::Fixture fixture = FolderFixture(holding.unit_files);

  const Application unheld(scratch.path() / "unheld", fixture);
  const ULONGLONG unheld_start = ::GetTickCount64();
  const testing::FaultyRun plain = unheld.RunWithFault({});
  const ULONGLONG unheld_took = ::GetTickCount64() - unheld_start;
  ASSERT_TRUE(plain.installed) << plain.run.output;
  ASSERT_EQ(plain.run.exit_code, 0);
  ASSERT_EQ(plain.pauses, 0);

  const Application app(scratch.path() / "held", fixture);
  testing::FaultPlan plan;
  plan.read_hold_ms = holding.hold_ms;
  plan.read_hold_share = holding.share;
  const std::string held_for_good = holding.held_for_good ? holding.held_for_good : "";
  plan.read_held_for_good = std::wstring(held_for_good.begin(), held_for_good.end());
  const ULONGLONG start = ::GetTickCount64();
  const testing::FaultyRun faulty = app.RunWithFault(plan);
  const ULONGLONG took = ::GetTickCount64() - start;
  ASSERT_TRUE(faulty.installed) << faulty.run.output;
  std::printf(
      "%s: %lld holds, %lld opens for writing refused, status %d, %lld pauses (%lld ms "
      "asked), %llu ms (%llu ms unheld)\n",
      holding.name, static_cast<long long>(faulty.holds),
      static_cast<long long>(faulty.refused_write_opens), faulty.run.exit_code,
      static_cast<long long>(faulty.pauses), static_cast<long long>(faulty.paused_ms),
      static_cast<unsigned long long>(took), static_cast<unsigned long long>(unheld_took));

  // Every unit file was held once its read was over, and where the sharing refuses the tool's
  // open for writing, that open met the hold of each file at least once; whether the tool then
  // paused depends on whether the hold outlasts the work on the files read after it.
  EXPECT_EQ(faulty.holds, holding.unit_files);
  if (holding.refused) {
    EXPECT_GE(faulty.refused_write_opens, holding.unit_files);
  } else {
    EXPECT_EQ(faulty.refused_write_opens, 0);
    EXPECT_EQ(faulty.pauses, 0);
  }
  EXPECT_EQ(faulty.run.output, "");
  EXPECT_EQ(faulty.run.exit_code, holding.status);
  for (const auto& [path, states] : fixture.files) {
    const bool kept = path == "Units/" + held_for_good;
    EXPECT_EQ(testing::ReadBytes(app.dir() / path), kept ? states.before : states.after) << path;
  }
  EXPECT_TRUE(app.NothingElse());

  const std::int64_t for_good = holding.held_for_good ? 2 * kStepBudget : 0;
  const std::int64_t overlap = 2 * (static_cast<std::int64_t>(holding.hold_ms) + kLongestPause);
  EXPECT_LE(faulty.paused_ms, for_good + overlap);
  EXPECT_LE(static_cast<std::int64_t>(took),
            static_cast<std::int64_t>(unheld_took) + for_good + overlap + kBusyMachine);
}

constexpr DWORD kShareRead = FILE_SHARE_READ;
constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

INSTANTIATE_TEST_SUITE_P(
    Table, HeldOnceRead,
    ::testing::Values(
        Holding{"SharedWithNoneFor50msOf20", 0, 50, 20, true, nullptr, 0},
        Holding{"SharedWithNoneFor300msOf20", 0, 300, 20, true, nullptr, 0},
        Holding{"SharedWithNoneFor1500msOf20", 0, 1500, 20, true, nullptr, 0},
        Holding{"SharedForReadingFor50msOf20", kShareRead, 50, 20, true, nullptr, 0},
        Holding{"SharedForReadingFor300msOf20", kShareRead, 300, 20, true, nullptr, 0},
        Holding{"SharedForReadingFor1500msOf20", kShareRead, 1500, 20, true, nullptr, 0},
        // The tool's open lets others read, and the holder lets others write: nothing refused.
        Holding{"SharedForReadingAndWritingFor50msOf20", kShareReadWrite, 50, 20, false, nullptr,
                0},
        Holding{"SharedForReadingAndWritingFor300msOf20", kShareReadWrite, 300, 20, false, nullptr,
                0},
        Holding{"SharedForReadingAndWritingFor1500msOf20", kShareReadWrite, 1500, 20, false,
                nullptr, 0},
        Holding{"SharedWithNoneFor50msOf200", 0, 50, 200, true, nullptr, 0},
        Holding{"SharedWithNoneFor300msOf200", 0, 300, 200, true, nullptr, 0},
        Holding{"SharedWithNoneFor1500msOf200", 0, 1500, 200, true, nullptr, 0},
        Holding{"SharedForReadingFor50msOf200", kShareRead, 50, 200, true, nullptr, 0},
        Holding{"SharedForReadingFor300msOf200", kShareRead, 300, 200, true, nullptr, 0},
        Holding{"SharedForReadingFor1500msOf200", kShareRead, 1500, 200, true, nullptr, 0},
        Holding{"SharedForReadingAndWritingFor50msOf200", kShareReadWrite, 50, 200, false, nullptr,
                0},
        Holding{"SharedForReadingAndWritingFor300msOf200", kShareReadWrite, 300, 200, false,
                nullptr, 0},
        Holding{"SharedForReadingAndWritingFor1500msOf200", kShareReadWrite, 1500, 200, false,
                nullptr, 0},
        // One file never let go: it stays whole and old, the status says so, the rest is done.
        Holding{"OneOf20SharedWithNoneForGood", 0, 300, 20, true, "unit7.ini", 1}),
    [](const ::testing::TestParamInfo<Holding>& param) { return param.param.name; });

}  // namespace
}  // namespace datafix
