// The shipped datafix.exe on a disk that fills up under it: every file keeps its old content
// or gets its whole new one, the exit status says what is left, and no temporary file stays
// behind. The disk is a small tmpfs that tests/fault/full-disk-wine mounts and maps as a
// drive of a Wine prefix of its own; the test takes all its room but what each row leaves
// with a file of its own, or every inode with empty files.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fault/application_win32.h"
#include "support/files.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::Application;

// The root of the small disk, from the driver script; empty when the test runs without it.
fs::path Disk() {
  wchar_t root[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"DATAFIX_FULL_DISK", root, MAX_PATH);
  return length > 0 && length < MAX_PATH ? fs::path(root) : fs::path();
}

// The bytes free on the disk at `root` for this user.
std::uint64_t FreeBytes(const fs::path& root) {
  ULARGE_INTEGER free{};
  EXPECT_TRUE(::GetDiskFreeSpaceExW(root.c_str(), &free, nullptr, nullptr)) << root;
  return free.QuadPart;
}

// Fills the file at `path` with `size` bytes that take room on the disk (a file that is only
// made long may take none).
void Fill(const fs::path& path, std::uint64_t size) {
  const std::string zeros(1 << 20, '\0');
  const HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  while (size > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<std::uint64_t>(size, zeros.size()));
    DWORD written = 0;
    if (!::WriteFile(file, zeros.data(), piece, &written, nullptr) || written == 0) break;
    size -= written;
  }
  ::CloseHandle(file);
  ASSERT_EQ(size, 0u) << path;
}

class FullDisk : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    if (disk_.empty()) {
      GTEST_FAIL()
          << "DATAFIX_FULL_DISK names no disk: run this through tests/fault/full-disk-wine";
    }
  }

  const fs::path disk_ = Disk();
};

TEST_P(FullDisk, KeepsEveryFileWholeAndLeavesNoTemporaryFile) {
  const std::uint64_t room = GetParam();
  const Application app(disk_ / "app", testing::EveryKindFixture());
  const fs::path filler = disk_ / "filler";
  // Exactly `room` bytes left free: the tmpfs counts whole pages of 4 KiB, as `room` is.
  Fill(filler, FreeBytes(disk_) - room);
  ASSERT_EQ(FreeBytes(disk_), room);

  const testing::ProgramRun run = app.Run();
  EXPECT_EQ(run.exit_code, app.StatusLeft());
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(app.EachFileOldOrNew());
  EXPECT_TRUE(app.NothingElse());
  std::printf("%llu bytes free: %d of the 5 files to correct corrected, exit status %d\n",
              static_cast<unsigned long long>(room), app.CorrectedCount(), run.exit_code);
  if (room >= (1u << 20)) {
    EXPECT_TRUE(app.EachFileNew());
  }

  // With room again, the next run finishes the work.
  fs::remove(filler);
  EXPECT_EQ(app.Run().exit_code, 0);
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_TRUE(app.NothingElse());
  fs::remove_all(app.dir());
}

INSTANTIATE_TEST_SUITE_P(Room, FullDisk,
                         ::testing::Values(0, 4 << 10, 64 << 10, (256 << 10) - (4 << 10),
                                           (256 << 10) + (64 << 10), 1 << 20),
                         [](const ::testing::TestParamInfo<std::uint64_t>& param) {
                           return std::to_string(param.param) + "Bytes";
                         });

// No inode left for a temporary file: only the files written in place can be corrected, which
// are every unit file where the run cannot read auditing entries (under Wine, and a run without
// SeSecurityPrivilege on Windows); the list, whose length changes, needs a new file.
TEST_F(FullDisk, WithoutAFreeInodeCorrectsOnlyWhatIsWrittenInPlace) {
  const Application app(disk_ / "app", testing::EveryKindFixture());
  const fs::path fillers = disk_ / "fillers";
  fs::create_directory(fillers);
  DWORD error = ERROR_SUCCESS;
  for (int number = 0; error == ERROR_SUCCESS; ++number) {
    ASSERT_LT(number, 100000) << "the disk never ran out of inodes";
    const HANDLE file = ::CreateFileW((fillers / std::to_wstring(number)).c_str(), GENERIC_WRITE, 0,
                                      nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      error = ::GetLastError();
    } else {
      ::CloseHandle(file);
    }
  }
  ASSERT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL));

  const testing::ProgramRun run = app.Run();
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(app.EachFileOldOrNew());
  EXPECT_TRUE(app.NothingElse());
  for (const auto& [path, states] : app.fixture().files) {
    const std::string& expected = path == "Re.txt" ? states.before : states.after;
    EXPECT_EQ(testing::ReadBytes(app.dir() / path), expected) << path;
  }

  fs::remove_all(fillers);
  EXPECT_EQ(app.Run().exit_code, 0);
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_TRUE(app.NothingElse());
  fs::remove_all(app.dir());
}

}  // namespace
}  // namespace datafix
