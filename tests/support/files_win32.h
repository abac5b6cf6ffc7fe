#ifndef DATAFIX_TESTS_SUPPORT_FILES_WIN32_H_
#define DATAFIX_TESTS_SUPPORT_FILES_WIN32_H_

#include <windows.h>
// After windows.h, which it needs.
#include <shtypes.h>

#include <filesystem>

namespace datafix::testing {

// The path of the known folder `id` (FOLDERID_ProgramFiles and the like) for the user running
// the test; the empty path, and the test fails, when the system has none.
std::filesystem::path KnownFolder(const KNOWNFOLDERID& id);

// Where Windows keeps the running user's copies of what a virtualized program writes into
// `dir` (an absolute path on a drive): the folder VirtualStore in the user's local
// application data, with `dir` below it without its drive.
std::filesystem::path VirtualStoreOf(const std::filesystem::path& dir);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_SUPPORT_FILES_WIN32_H_
