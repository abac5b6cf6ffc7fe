#include "fault/application_win32.h"

#include <algorithm>
#include <cwctype>
#include <set>
#include <string>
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

int Application::StatusForFailed(const FaultyRun& faulty) const {
  const int left = StatusLeft();
  std::wstring file = fs::u8path(faulty.reached_file).wstring();
  if (file.rfind(L"\\\\?\\", 0) == 0) file.erase(0, 4);
  std::wstring root = dir_.wstring();
  const auto lower = [](std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return text;
  };
  file = lower(file);
  root = lower(root) + L"\\";
  if (file.rfind(root, 0) != 0) return left;
  const std::wstring relative = file.substr(root.size());
  const bool in_units = relative == L"units" || relative.rfind(L"units\\", 0) == 0;
  const int bit = in_units ? 1 : 2;
  const std::wstring name = relative.substr(relative.find_last_of(L'\\') + 1);
  const bool staging = name.rfind(L".datafix-", 0) == 0;
  const std::string& function = faulty.reached_function;
  static const std::set<std::string> kListings = {"FindFirstFileW", "FindFirstFileExW",
                                                  "FindNextFileW"};
  if (function == "FlushFileBuffers") return left | bit;
  // A write refused by a lock or a sharing rule is waited out and made again.
  if (!staging && (function == "WriteFile" || function == "SetEndOfFile") && faulty.pauses == 0) {
    return left | bit;
  }
  if (!staging && function == "CloseHandle" && faulty.reached_written) return left | bit;
  // The listing of the unit files themselves, not that of their temporary files.
  if (in_units && !staging && kListings.count(function) != 0) return left | 1;
  return left;
}

FaultyRun Application::RunWithFault(const FaultPlan& plan) const {
  return datafix::testing::RunWithFault(dir_ / "datafix.exe", dir_.parent_path(), plan);
}

}  // namespace datafix::testing
