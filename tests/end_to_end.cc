#include "end_to_end.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace datafix::testing {

fs::path ExeUnderTest() {
  const char* other = std::getenv("DATAFIX_TEST_EXE");
  return fs::u8path(other != nullptr && *other != '\0' ? other : DATAFIX_EXE);
}

EndToEnd::EndToEnd(const std::string& app_name)
    : exe_name_(ExeUnderTest().filename().u8string()),
      app_(root_.path() / fs::u8path(app_name)),
      elsewhere_(root_.path() / "elsewhere") {
  fs::create_directories(app_ / "Units");
  // Files where the working directory is, which the tool must never mistake for its own.
  fs::create_directories(elsewhere_ / "Units");
  WriteBytes(elsewhere_ / "Units" / "decoy.ini", kLatin);
  fs::copy_file(ExeUnderTest(), app_ / exe_name_);
}

void EndToEnd::Run(User user, int status) {
  const ProgramRun run = RunProgram(app_ / exe_name_, elsewhere_, user);
  EXPECT_EQ(run.exit_code, status);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(ReadBytes(elsewhere_ / "Units" / "decoy.ini"), kLatin);
  EXPECT_EQ(ListNames(elsewhere_), "Units");
}

void PrintTo(const StatusCase& row, std::ostream* out) { *out << row.name; }

std::string StatusCaseName(const ::testing::TestParamInfo<StatusCase>& param) {
  return param.param.name;
}

namespace {

// The bytes of the regular file at `path`, or nullopt when there is none. Rows take read
// permission away from files that the test itself then has to read as their owner.
std::optional<std::string> RegularFileBytes(const fs::path& path) {
  if (!fs::is_regular_file(path)) return std::nullopt;
  fs::permissions(path, fs::perms::owner_read, fs::perm_options::add);
  return ReadBytes(path);
}

}  // namespace

TEST_P(ExitStatus, SaysWhatIsLeftUndone) {
  WriteBytes(app_ / "Units" / "a.ini", kRowUnitFile);
  WriteBytes(app_ / "Re.txt", kRowList);
  GetParam().prepare(app_);
  const User user = RestrictedUser();
  if (user == User::kUnprivileged) GiveToUnprivileged(app_);

  Run(user, GetParam().status);

  EXPECT_EQ(RegularFileBytes(app_ / "Units" / "a.ini"), GetParam().unit_file);
  EXPECT_EQ(RegularFileBytes(app_ / "Re.txt"), GetParam().list);
}

}  // namespace datafix::testing
