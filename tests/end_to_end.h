#ifndef DATAFIX_TESTS_END_TO_END_H_
#define DATAFIX_TESTS_END_TO_END_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "support/files.h"
#include "support/process.h"

namespace datafix::testing {

inline const std::string kLatin = "\xEA\xE3\x63";     // "кгc", Latin c
inline const std::string kCyrillic = "\xEA\xE3\xF1";  // "кгс"
inline const std::string kEntry =
    "\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xEE\xE9^>>\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xED\xEE"
    "\xE9^_|";

// The program under test: the one built with the tests, or the one that the environment
// variable DATAFIX_TEST_EXE names if set (a signed copy of it, for one).
std::filesystem::path ExeUnderTest();

// The built tool, copied into an application directory and run from somewhere else.
class EndToEnd : public ::testing::Test {
 protected:
  // `app_name` names the application directory (UTF-8).
  explicit EndToEnd(const std::string& app_name = "app");

  // Runs the tool and checks that it says nothing and ends with `status`.
  void Run(User user = User::kCurrent, int status = 0);

  // The tool's file name in the application directory ("datafix" or "datafix.exe").
  const std::string exe_name_;
  TempDir root_;
  std::filesystem::path app_;
  std::filesystem::path elsewhere_;
};

// What each status row starts from, and the corrected content of each.
inline const std::string kRowUnitFile = "Load=" + kLatin;
inline const std::string kRowUnitFileCorrected = "Load=" + kCyrillic;
inline const std::string kRowList = "old^>>new^_|";
inline const std::string kRowListWithTheRule = kRowList + kEntry;

// A state of the application directory, the exit status a run must give for it and the bytes
// that Units/a.ini and Re.txt must then hold (nullopt: no regular file is there). Each row
// starts from Units/a.ini holding kRowUnitFile and Re.txt holding kRowList.
struct StatusCase {
  const char* name;
  void (*prepare)(const std::filesystem::path& app);
  int status;
  std::optional<std::string> unit_file;
  std::optional<std::string> list;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const StatusCase& row, std::ostream* out);
std::string StatusCaseName(const ::testing::TestParamInfo<StatusCase>& param);

// The run as the user whom read-only files bind: the status must say exactly what is left,
// a bit for each correction not done and none for one that is.
class ExitStatus : public EndToEnd, public ::testing::WithParamInterface<StatusCase> {};

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_END_TO_END_H_
