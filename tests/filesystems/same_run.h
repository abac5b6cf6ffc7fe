#ifndef DATAFIX_TESTS_FILESYSTEMS_SAME_RUN_H_
#define DATAFIX_TESTS_FILESYSTEMS_SAME_RUN_H_

#include <filesystem>

// The built tool run over the same files on another file system and on the machine's own
// temporary directory: what it leaves must be the same, byte for byte.
namespace datafix::testing {

// Runs the tool twice over each layout in a directory of its own below `dir`, on the file system
// under test, and below the machine's own temporary directory, and checks that it left the
// same files with the same bytes and gave the same exit status, and what holds on any file
// system: each run gives the layout's own status and leaves its own files, byte for byte (no
// temporary file among them), and the runs say nothing.
void ExpectSameAsInTheTemporaryDirectory(const std::filesystem::path& dir);

// Runs the tool twice below `dir` over the temporary files that interrupted runs left, and
// checks that each that is evidence of a target lost by a rename took its target's place: a
// complete one on any file system, one that an earlier version named for its content only
// where the file system's replacing rename may lose a target (`rename_may_lose_target`); and
// that every other was removed, its missing target staying missing; status 0 both times.
void ExpectLeftoversDealtWith(const std::filesystem::path& dir, bool rename_may_lose_target);

// Runs the tool below `dir` over unit files to correct and a list without the rule, on a file
// system that may not keep what it is told to write, and checks that the status tells exactly
// what the files hold when read again, and that each holds its whole old or its whole new
// content.
void ExpectStatusTellsWhatIsThere(const std::filesystem::path& dir);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_FILESYSTEMS_SAME_RUN_H_
