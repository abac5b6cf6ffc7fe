// A file that another program holds open while datafix.exe runs, with each of the ways it
// may let others in: the held file stays whole under its name, the rest is corrected, the
// exit status says what is left, and once the file is let go the next run finishes.
#include <gtest/gtest.h>
#include <windows.h>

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

struct Holding {
  const char* name;
  // The file held, relative to the application directory.
  const char* path;
  // Whom the holder lets read, write or delete it meanwhile.
  DWORD share;
  // The run's exit status, and whether the held file then holds its new content.
  int status;
  bool corrected;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const Holding& row, std::ostream* out) { *out << row.name; }

class HeldFile : public ::testing::TestWithParam<Holding> {};

TEST_P(HeldFile, StaysWholeAndTheRestIsCorrected) {
  const Holding& holding = GetParam();
  const TempDir scratch;
  const Application app(scratch.path() / "app", testing::EveryKindFixture());
  // The test program itself is the other program: it reads the file, as an application
  // that has its data open does.
  std::unique_ptr<void, decltype(&::CloseHandle)> held(
      ::CreateFileW((app.dir() / holding.path).c_str(), GENERIC_READ, holding.share, nullptr,
                    OPEN_EXISTING, 0, nullptr),
      ::CloseHandle);
  ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);

  const testing::ProgramRun run = app.Run();
  EXPECT_EQ(run.output, "");
  // Let go first: a file held without sharing cannot be read to check it.
  held.reset();
  EXPECT_EQ(run.exit_code, holding.status);
  for (const auto& [path, states] : app.fixture().files) {
    const bool corrected = path != holding.path || holding.corrected;
    EXPECT_EQ(testing::ReadBytes(app.dir() / path), corrected ? states.after : states.before)
        << path;
  }
  EXPECT_TRUE(app.NothingElse());

  const testing::ProgramRun next = app.Run();
  EXPECT_EQ(next.exit_code, 0);
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_TRUE(app.NothingElse());
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

INSTANTIATE_TEST_SUITE_P(
    Table, HeldFile,
    // Under Wine every unit file is written in place, which needs the holder to let others
    // write; the list is replaced by a rename, which a file held open refuses whatever its
    // sharing.
    ::testing::Values(
        Holding{"UnitFileSharedWithNone", "Units/small.ini", 0, 1, false},
        Holding{"UnitFileSharedForReading", "Units/small.ini", FILE_SHARE_READ, 1, false},
        Holding{"UnitFileSharedForWriting", "Units/small.ini", FILE_SHARE_READ | FILE_SHARE_WRITE,
                0, true},
        Holding{"UnitFileSharedForDeleting", "Units/small.ini", kShareAll, 0, true},
        Holding{"ListSharedWithNone", "Re.txt", 0, 2, false},
        Holding{"ListSharedForReading", "Re.txt", FILE_SHARE_READ, 2, false},
        Holding{"ListSharedForWriting", "Re.txt", FILE_SHARE_READ | FILE_SHARE_WRITE, 2, false},
        Holding{"ListSharedForDeleting", "Re.txt", kShareAll, 2, false}),
    [](const ::testing::TestParamInfo<Holding>& param) { return param.param.name; });

}  // namespace
}  // namespace datafix
