#include "fault/application_win32.h"

#include <utility>

namespace fs = std::filesystem;

namespace datafix::testing {

Application::Application(fs::path dir, Fixture fixture)
    : dir_(std::move(dir)), fixture_(std::move(fixture)) {
  LayOut(dir_, fixture_);
  fs::copy_file(DATAFIX_EXE, dir_ / "datafix.exe");
}

// The parent of the application directory: a working directory that is not the tool's.
ProgramRun Application::Run() const { return RunProgram(dir_ / "datafix.exe", dir_.parent_path()); }

FaultyRun Application::RunWithFault(const FaultPlan& plan) const {
  return datafix::testing::RunWithFault(dir_ / "datafix.exe", dir_.parent_path(), plan);
}

}  // namespace datafix::testing
