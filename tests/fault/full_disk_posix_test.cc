// The tool on a disk that fills up under it: every file keeps its old content or gets its
// whole new one, the run ends, and no temporary file stays behind. A tmpfs of a chosen size
// where the system lets the tests mount one; otherwise a limit on the size of any file the
// tool writes (RLIMIT_FSIZE), which fails its writes much the same way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fault/application_posix.h"
#include "support/files.h"
#include "support/process.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::Application;
using testing::InChildProcess;
using testing::LargeFixture;
using testing::TempDir;
using testing::Tmpfs;
using testing::User;

struct statvfs FileSystemOf(const fs::path& path) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(path.c_str(), &st), 0) << path;
  return st;
}

// Runs the tool with every file it writes limited to `limit` bytes; whether its exit status
// said what it left undone, and it said nothing.
bool RunWithFileSizeLimit(const Application& app, std::uint64_t limit) {
  return InChildProcess(User::kCurrent, [&] {
           if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 2;
           const rlimit fsize{limit, limit};
           if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) return 2;
           const testing::ProgramRun run = app.Run();
           return run.exit_code == app.StatusLeft() && run.output.empty() ? 0 : 1;
         }) == 0;
}

class FullDisk : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FullDisk, KeepsEveryFileWholeAndLeavesNoTemporaryFile) {
  const std::uint64_t room = GetParam();
  const TempDir scratch;
  const Tmpfs disk(scratch.path() / "disk", "size=64m");
  const Application app(scratch.path() / "disk" / "app", LargeFixture());
  if (disk.mounted()) {
    // Exactly `room` bytes left free: the file system shrunk to what it holds and no more.
    const struct statvfs st = FileSystemOf(app.dir());
    const std::uint64_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
    ASSERT_TRUE(disk.Remount("size=" + std::to_string(used + room)));
    ASSERT_EQ(FileSystemOf(app.dir()).f_bavail * st.f_frsize, room);
    const testing::ProgramRun run = app.Run();
    EXPECT_EQ(run.exit_code, app.StatusLeft());
    EXPECT_EQ(run.output, "");
  } else {
    EXPECT_TRUE(RunWithFileSizeLimit(app, room));
  }
  EXPECT_TRUE(app.EachFileOldOrNew());
  EXPECT_TRUE(app.NothingElse());
  std::printf("%s, %llu bytes: %d of the 18 files to correct corrected\n",
              disk.mounted() ? "tmpfs" : "RLIMIT_FSIZE", static_cast<unsigned long long>(room),
              app.CorrectedCount());
  if (room >= (16u << 20)) {
    EXPECT_TRUE(app.EachFileNew());
  }

  // With room again, the next run finishes the work.
  if (disk.mounted()) {
    ASSERT_TRUE(disk.Remount("size=64m"));
  }
  EXPECT_EQ(app.Run().exit_code, 0);
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_TRUE(app.NothingElse());
}

INSTANTIATE_TEST_SUITE_P(Room, FullDisk,
                         ::testing::Values(0, 4 << 10, 64 << 10, 1 << 20, (4 << 20) - (4 << 10),
                                           (4 << 20) + (64 << 10), 16 << 20),
                         [](const ::testing::TestParamInfo<std::uint64_t>& param) {
                           return std::to_string(param.param) + "Bytes";
                         });

// No inode left for a temporary file: only the file written in place, the one with two
// names, can be corrected.
TEST(FullDisk, WithoutAFreeInodeCorrectsOnlyWhatIsWrittenInPlace) {
  const TempDir scratch;
  const Tmpfs disk(scratch.path() / "disk", "size=64m");
  if (!disk.mounted()) GTEST_SKIP() << "this system lets no test mount a tmpfs";
  const Application app(scratch.path() / "disk" / "app", LargeFixture());
  const struct statvfs st = FileSystemOf(app.dir());
  ASSERT_TRUE(disk.Remount("nr_inodes=" + std::to_string(st.f_files - st.f_ffree)));
  ASSERT_EQ(FileSystemOf(app.dir()).f_favail, 0u);

  const testing::ProgramRun run = app.Run();
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_TRUE(app.EachFileOldOrNew());
  EXPECT_TRUE(app.NothingElse());
  EXPECT_EQ(testing::ReadBytes(app.dir() / "Units" / "twin.ini"),
            app.fixture().files.at("Units/twin.ini").after);
  EXPECT_EQ(app.CorrectedCount(), 2);
}

}  // namespace
}  // namespace datafix
