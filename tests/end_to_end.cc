#include "end_to_end.h"

namespace fs = std::filesystem;

namespace datafix::testing {

std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[fs::relative(entry.path(), root).generic_u8string()] = ReadBytes(entry.path());
    }
  }
  return files;
}

EndToEnd::EndToEnd(const std::string& app_name)
    : exe_name_(fs::path(DATAFIX_EXE).filename().u8string()),
      app_(root_.path() / fs::u8path(app_name)),
      elsewhere_(root_.path() / "elsewhere") {
  fs::create_directories(app_ / "Units");
  // Files where the working directory is, which the tool must never mistake for its own.
  fs::create_directories(elsewhere_ / "Units");
  WriteBytes(elsewhere_ / "Units" / "decoy.ini", kLatin);
  fs::copy_file(DATAFIX_EXE, app_ / exe_name_);
}

void EndToEnd::Run(User user, int status) {
  const ProgramRun run = RunProgram(app_ / exe_name_, elsewhere_, user);
  EXPECT_EQ(run.exit_code, status);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(ReadBytes(elsewhere_ / "Units" / "decoy.ini"), kLatin);
  EXPECT_EQ(ListNames(elsewhere_), "Units");
}

}  // namespace datafix::testing
