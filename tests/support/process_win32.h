#ifndef DATAFIX_TESTS_SUPPORT_PROCESS_WIN32_H_
#define DATAFIX_TESTS_SUPPORT_PROCESS_WIN32_H_

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/process.h"

namespace datafix::testing {

// As RunProgram, with the program created suspended and `prepare` called before its first
// instruction runs; the program then starts, unless `prepare` gives an error message, which
// ends it at once and becomes the run's output.
ProgramRun RunProgramPrepared(
    const std::filesystem::path& executable, const std::filesystem::path& cwd,
    const std::function<std::string(const PROCESS_INFORMATION&)>& prepare);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_SUPPORT_PROCESS_WIN32_H_
