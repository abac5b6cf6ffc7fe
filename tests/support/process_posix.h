#ifndef DATAFIX_TESTS_SUPPORT_PROCESS_POSIX_H_
#define DATAFIX_TESTS_SUPPORT_PROCESS_POSIX_H_

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace datafix::testing {

// As RunProgram, with `environment` ("NAME=value" each) as the program's whole environment.
ProgramRun RunProgramWithEnvironment(const std::filesystem::path& executable,
                                     const std::filesystem::path& cwd, User user,
                                     const std::vector<std::string>& environment);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_SUPPORT_PROCESS_POSIX_H_
