// The built tool on each file system an application's directory may be on, each made and
// mounted by the test: it must do there what it does on the machine's own temporary
// directory, byte for byte, and keep every file whole when it is killed at any call.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fault/application_posix.h"
#include "fault/fixture.h"
#include "filesystems/mounted_posix.h"
#include "filesystems/same_run.h"
#include "support/files.h"
#include "support/process.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::MountedFileSystem;

// The directory of this test's image and mount, in the build directory, named after the file
// system and the process. Those of processes that no longer run, killed before they could
// remove theirs, are removed here: their mounts went with them.
fs::path WorkFor(const std::string& name) {
  const fs::path base = DATAFIX_FILESYSTEMS_WORK;
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(base, ignored)) {
    const std::string left = entry.path().filename().string();
    const long owner = std::strtol(left.substr(left.rfind('-') + 1).c_str(), nullptr, 10);
    if (owner > 0 && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) {
      fs::remove_all(entry.path(), ignored);
    }
  }
  return base / (name + "-" + std::to_string(::getpid()));
}

class OnFileSystem : public ::testing::TestWithParam<std::string> {};

TEST_P(OnFileSystem, RunsAsOnTheTemporaryDirectory) {
  const MountedFileSystem mounted(GetParam(), WorkFor(GetParam()));
  if (!mounted.mounted()) GTEST_SKIP() << GetParam() << ": " << mounted.unavailable();
  testing::ExpectSameAsInTheTemporaryDirectory(mounted.dir());
}

TEST_P(OnFileSystem, BringsBackOnlyWhatARenameMayHaveLost) {
  const MountedFileSystem mounted(GetParam(), WorkFor(GetParam()));
  if (!mounted.mounted()) GTEST_SKIP() << GetParam() << ": " << mounted.unavailable();
  testing::ExpectLeftoversDealtWith(mounted.dir(), testing::RenameMayLoseTarget(GetParam()));
}

TEST_P(OnFileSystem, KeepsASaveOfTheSameLengthMadeJustAfterTheRead) {
  const MountedFileSystem mounted(GetParam(), WorkFor(GetParam()));
  if (!mounted.mounted()) GTEST_SKIP() << GetParam() << ": " << mounted.unavailable();
  // As long as the old content: where times are coarse (FAT: 2 s), only the content tells.
  const std::string unit = "Load=" + testing::kLatinSymbol;
  const std::string saved = "Save=" + testing::kLatinSymbol;
  // A save that the file's times cannot tell from the read, as they were the same before the
  // run and after it, is the case that matters; the run is tried again until one is.
  bool same_times = false;
  for (int attempt = 0; attempt < 5 && !same_times; ++attempt) {
    testing::Fixture fixture;
    fixture.files["Units/a.ini"] = {unit, testing::Corrected(unit)};
    const fs::path dir = mounted.dir() / ("app" + std::to_string(attempt));
    const testing::Application app(dir, fixture);
    const fs::path file = dir / "Units" / "a.ini";
    const fs::file_time_type before = fs::last_write_time(file);
    // Just after the read: as the temporary file is created (the second open that names it).
    const testing::ProgramRun run = app.Run({
        "DATAFIX_FAULT_CALLS=open",
        "DATAFIX_FAULT_PATH=a.ini",
        "DATAFIX_FAULT_AT=2",
        "DATAFIX_FAULT_ACTION=rewrite",
        "DATAFIX_FAULT_FILL=" + saved,
        "DATAFIX_FAULT_FILE=" + file.string(),
    });
    same_times = fs::last_write_time(file) == before;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(testing::ReadBytes(file), saved);
    EXPECT_EQ(testing::ListNames(dir / "Units"), "a.ini");
    EXPECT_EQ(app.Run().exit_code, 0);
    EXPECT_EQ(testing::ReadBytes(file), testing::Corrected(saved));
  }
  std::printf("%s: %s\n", GetParam().c_str(),
              same_times ? "a save with the same times was kept" : "every save changed the times");
  if (GetParam() == "fat32") {
    EXPECT_TRUE(same_times);
  }
}

// A run without CAP_SYS_ADMIN writes every unit file in place; status 0 must mean that every
// correction is what the image holds once mounted again, where no cache of the run's is left.
TEST_P(OnFileSystem, ARunWritingInPlaceLeavesEveryCorrectionOnDisk) {
  MountedFileSystem mounted(GetParam(), WorkFor(GetParam()));
  if (!mounted.mounted()) GTEST_SKIP() << GetParam() << ": " << mounted.unavailable();
  testing::Fixture fixture;
  for (int number = 0; number < 8; ++number) {
    const std::string unit =
        "Force=" + std::to_string(number) + " " + testing::kLatinSymbol + "\r\n";
    fixture.files["Units/u" + std::to_string(number) + ".ini"] = {unit, testing::Corrected(unit)};
  }
  const std::string clean = "Mass=1 " + testing::kCyrillicSymbol + "\r\n";
  fixture.files["Units/clean.ini"] = {clean, clean};
  fixture.files["Re.txt"] = {"old^>>new^_|", "old^>>new^_|" + testing::kRuleEntry};
  const testing::Application app(mounted.dir() / "app", fixture);
  EXPECT_EQ(app.Run({}, testing::User::kWithoutAdmin).exit_code, 0);
  ASSERT_TRUE(mounted.Remount()) << mounted.unavailable();
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_TRUE(app.NothingElse());
  EXPECT_EQ(app.Run({}, testing::User::kWithoutAdmin).exit_code, 0);
}

// A FUSE driver may report a write done and keep nothing of it (fusefat does so with a write
// through an open that has read): such a write, written in place, must not be reported done.
TEST_P(OnFileSystem, AWriteTheDriverDropsIsNotDone) {
  if (!testing::RenameMayLoseTarget(GetParam())) {
    GTEST_SKIP() << GetParam() << " is the kernel's own, which keeps what it reports written";
  }
  MountedFileSystem mounted(GetParam(), WorkFor(GetParam()));
  if (!mounted.mounted()) GTEST_SKIP() << GetParam() << ": " << mounted.unavailable();
  const std::string unit = "Force=1 " + testing::kLatinSymbol + "\r\n";
  const std::string list = "old^>>new^_|";
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {unit, testing::Corrected(unit)};
  fixture.files["Re.txt"] = {list, list + testing::kRuleEntry};
  const testing::Application app(mounted.dir() / "app", fixture);
  const fs::path reached = mounted.dir() / "reached";
  const testing::ProgramRun run =
      app.Run({"DATAFIX_FAULT_CALLS=write", "DATAFIX_FAULT_PATH=a.ini", "DATAFIX_FAULT_AT=1",
               "DATAFIX_FAULT_ACTION=drop", "DATAFIX_FAULT_REACHED=" + reached.string()},
              testing::User::kWithoutAdmin);
  EXPECT_TRUE(fs::exists(reached));
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_TRUE(mounted.Remount()) << mounted.unavailable();
  EXPECT_EQ(testing::ReadBytes(app.dir() / "Units" / "a.ini"), unit);
  EXPECT_EQ(testing::ReadBytes(app.dir() / "Re.txt"), list + testing::kRuleEntry);
  EXPECT_EQ(app.Run({}, testing::User::kWithoutAdmin).exit_code, 0);
  EXPECT_TRUE(app.EachFileNew());
}

TEST_P(OnFileSystem, KilledAtEachCallLeavesEachFileOldOrNewAndTheNextRunFinishes) {
  const MountedFileSystem mounted(GetParam(), WorkFor(GetParam()));
  if (!mounted.mounted()) GTEST_SKIP() << GetParam() << ": " << mounted.unavailable();
  testing::Fixture fixture = testing::EveryKindFixture();
  if (!testing::HardLinksShareContent(GetParam())) {
    for (const auto& [first, second] : fixture.hard_links) fixture.files.erase(second);
    fixture.hard_links.clear();
  }
  // Killed at every call but those that only look a file up or touch its attributes, as in the
  // fault tests.
  const testing::Interruptions interruptions = testing::InterruptEachCall(
      mounted.dir() / "app", fixture,
      {"DATAFIX_FAULT_ACTION=kill", "DATAFIX_FAULT_CALLS=open,write,sync,rename,unlink,close"},
      /*kills=*/true);
  EXPECT_GT(interruptions.points, 4 * static_cast<int>(fixture.files.size()));
  std::string functions;
  for (const std::string& function : interruptions.functions) functions += " " + function;
  std::printf("%s: %d calls interrupted in turn, of%s\n", GetParam().c_str(), interruptions.points,
              functions.c_str());
}

INSTANTIATE_TEST_SUITE_P(Each, OnFileSystem, ::testing::ValuesIn(testing::FileSystemNames()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           return param.param;
                         });

}  // namespace
}  // namespace datafix
