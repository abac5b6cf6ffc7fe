#ifndef DATAFIX_TESTS_SUPPORT_FILES_POSIX_H_
#define DATAFIX_TESTS_SUPPORT_FILES_POSIX_H_

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace datafix::testing {

// What lstat tells of `path`; fails the current test when it cannot tell.
struct stat StatOf(const std::filesystem::path& path);

// Every extended attribute of `path` (a link itself, not what it leads to) that this process
// may see, by name; nothing where the file system keeps none.
std::optional<std::map<std::string, std::string>> ExtendedAttributes(
    const std::filesystem::path& path);

// Runs the program `argv[0]`, found through PATH, with `argv`; its exit status, or -1 when it
// did not exit normally or could not be started.
int RunCommand(const std::vector<std::string>& argv);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_SUPPORT_FILES_POSIX_H_
