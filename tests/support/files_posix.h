#ifndef DATAFIX_TESTS_SUPPORT_FILES_POSIX_H_
#define DATAFIX_TESTS_SUPPORT_FILES_POSIX_H_

#include <sys/stat.h>

#include <filesystem>

namespace datafix::testing {

// What lstat tells of `path`; fails the current test when it cannot tell.
struct stat StatOf(const std::filesystem::path& path);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_SUPPORT_FILES_POSIX_H_
