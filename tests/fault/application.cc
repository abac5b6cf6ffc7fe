#include "fault/application.h"

#include <sched.h>
#include <sys/mount.h>

#include <utility>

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
  fs::copy_file(DATAFIX_EXE, dir_ / "datafix");
}

ProgramRun Application::Run(std::vector<std::string> environment, User user) const {
  if (!environment.empty()) environment.emplace_back("LD_PRELOAD=" DATAFIX_FAULT_SHIM);
  return RunProgramWithEnvironment(dir_ / "datafix", "/", user, environment);
}

}  // namespace datafix::testing
