#include "fault/application.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <utility>

#include "support/files.h"
#include "support/process_posix.h"

namespace fs = std::filesystem;

namespace datafix::testing {

Tmpfs::Tmpfs(fs::path dir, const std::string& options) : dir_(std::move(dir)) {
  fs::create_directory(dir_);
  static const bool own_namespace =
      ::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  mounted_ = own_namespace && ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

Tmpfs::~Tmpfs() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool Tmpfs::Remount(const std::string& options) const {
  return mounted_ && ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
}

Application::Application(fs::path dir, Fixture fixture)
    : dir_(std::move(dir)), fixture_(std::move(fixture)) {
  LayOut(dir_, fixture_);
  CopyProgram(DATAFIX_EXE, dir_ / "datafix");
}

ProgramRun Application::Run(std::vector<std::string> environment, User user) const {
  if (!environment.empty()) environment.emplace_back("LD_PRELOAD=" DATAFIX_FAULT_SHIM);
  return RunProgramWithEnvironment(dir_ / "datafix", "/", user, environment);
}

Interruptions InterruptEachCall(const fs::path& dir, const Fixture& fixture,
                                const std::vector<std::string>& action, bool kills,
                                const std::vector<std::string>& always,
                                const std::function<void(const fs::path&)>& prepare) {
  const fs::path reached = dir.parent_path() / "reached";
  Interruptions interruptions;
  for (int at = 1;; ++at) {
    if (at >= 10000) {
      ADD_FAILURE() << "the fault library never let the run end";
      break;
    }
    const Application app(dir, fixture);
    if (prepare) prepare(dir);
    std::vector<std::string> environment = action;
    environment.insert(environment.end(), always.begin(), always.end());
    environment.push_back("DATAFIX_FAULT_AT=" + std::to_string(at));
    environment.push_back("DATAFIX_FAULT_REACHED=" + reached.string());
    const ProgramRun run = app.Run(environment);
    EXPECT_EQ(run.output, "");
    if (!fs::exists(reached)) {
      // The run made fewer calls than `at`: nothing went wrong in it.
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_TRUE(app.EachFileNew());
      EXPECT_TRUE(app.NothingElse());
      fs::remove_all(dir);
      break;
    }
    ++interruptions.points;
    interruptions.functions.insert(ReadBytes(reached));
    fs::remove(reached);
    if (kills) {
      EXPECT_EQ(run.signal, SIGKILL) << "call " << at;
    } else {
      // Whatever is left is said. A bit may also stand for a file that holds its new content
      // but could not be confirmed on disk (written in place, then its flush failed).
      EXPECT_GE(run.exit_code, 0) << "call " << at;
      EXPECT_EQ(app.StatusLeft() & ~run.exit_code, 0) << "call " << at;
    }
    EXPECT_TRUE(app.EachFileOldOrNew()) << "call " << at;
    // A temporary file may stay when the process died, or when its removal was what failed.
    EXPECT_TRUE(app.NothingElse(/*staging_allowed=*/true)) << "call " << at;

    const ProgramRun next = app.Run(always);
    EXPECT_EQ(next.exit_code, 0);
    EXPECT_TRUE(app.EachFileNew()) << "after call " << at;
    EXPECT_TRUE(app.NothingElse()) << "after call " << at;
    fs::remove_all(dir);
    if (::testing::Test::HasFailure()) break;
  }
  return interruptions;
}

}  // namespace datafix::testing
