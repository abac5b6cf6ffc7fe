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
  EXPECT_TRUE(app.EachFileOldOrNew());
  EXPECT_EQ(run.exit_code, app.StatusLeft());
  for (const auto& [path, states] : app.fixture().files) {
    if (path != holding.path) {
      EXPECT_EQ(testing::ReadBytes(app.dir() / path), states.after) << path;
    }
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
    ::testing::Values(Holding{"UnitFileSharedWithNone", "Units/small.ini", 0},
                      Holding{"UnitFileSharedForReading", "Units/small.ini", FILE_SHARE_READ},
                      Holding{"UnitFileSharedForWriting", "Units/small.ini",
                              FILE_SHARE_READ | FILE_SHARE_WRITE},
                      Holding{"UnitFileSharedForDeleting", "Units/small.ini", kShareAll},
                      Holding{"ListSharedWithNone", "Re.txt", 0},
                      Holding{"ListSharedForReading", "Re.txt", FILE_SHARE_READ},
                      Holding{"ListSharedForWriting", "Re.txt", FILE_SHARE_READ | FILE_SHARE_WRITE},
                      Holding{"ListSharedForDeleting", "Re.txt", kShareAll}),
    [](const ::testing::TestParamInfo<Holding>& param) { return param.param.name; });

}  // namespace
}  // namespace datafix
