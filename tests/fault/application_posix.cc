#include "fault/application_posix.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <set>
#include <string>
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

namespace {

// Calls whose failure leaves a file that reads back new through the cache but is not known to
// be on disk: each flush, and a write or close of a file written in place.
const std::set<std::string> kFlushes = {"fsync", "fdatasync", "syncfs", "sync_file_range"};
const std::set<std::string> kWritesAndCloses = {"write",     "pwrite",          "pwrite64",
                                                "writev",    "pwritev",         "ftruncate",
                                                "fallocate", "posix_fallocate", "close"};

// The bit of the status that the file at `path` (a unit file, the list, their temporary files
// or their directories) stands for.
int BitOf(const fs::path& dir, const fs::path& path) {
  const fs::path relative = path.lexically_relative(dir);
  return !relative.empty() && *relative.begin() == "Units" ? 1 : 2;
}

// The status a run must give that failed `function` on the file `file` (empty: the call named
// no descriptor), open for writing where `writing`, where the files hold what `left` says is
// left.
int StatusForFailed(const fs::path& dir, const Fixture& fixture, const std::string& function,
                    const fs::path& file, bool writing, int left) {
  if (file.empty()) return left;
  if (kFlushes.count(function) != 0) return left | BitOf(dir, file);
  if (kWritesAndCloses.count(function) != 0 && writing) {
    // Files with a second name are the ones written in place.
    for (const auto& [first, second] : fixture.hard_links) {
      if (file == dir / first || file == dir / second) return left | BitOf(dir, file);
    }
  }
  return left;
}

}  // namespace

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
    const std::string function = ReadBytes(reached);
    interruptions.functions.insert(function);
    const fs::path reached_file = reached.string() + ".file";
    const fs::path file = fs::exists(reached_file) ? fs::path(ReadBytes(reached_file)) : fs::path();
    const fs::path reached_access = reached.string() + ".access";
    const bool writing = fs::exists(reached_access) && ReadBytes(reached_access) == "write";
    fs::remove(reached);
    fs::remove(reached_file);
    fs::remove(reached_access);
    if (kills) {
      EXPECT_EQ(run.signal, SIGKILL) << "call " << at;
    } else {
      // Exactly what is left is said, and where the failed call was a flush, or a write or
      // close of a file written in place, the bit of that file too, although it reads back new.
      EXPECT_EQ(run.exit_code,
                StatusForFailed(dir, fixture, function, file, writing, app.StatusLeft()))
          << "call " << at << " (" << function << " " << file << ")";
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
