#ifndef DATAFIX_TESTS_SUPPORT_PROCESS_H_
#define DATAFIX_TESTS_SUPPORT_PROCESS_H_

#include <filesystem>
#include <functional>
#include <string>

namespace datafix::testing {

// Who a child process runs as. Permission checks do not bind root, so tests of them run
// as "nobody" when the suite runs as root, and as the current user otherwise. kWithoutAdmin is
// the current user without CAP_SYS_ADMIN, as root is in a default container: the tool then
// writes unit files in place as an ordinary user's run does, yet may still use a FUSE mount
// that only its mounter may. POSIX only: on Windows a run as either fails the test.
enum class User { kCurrent, kUnprivileged, kWithoutAdmin };

// The user whom SetReadOnly binds: kUnprivileged on POSIX, where root may write any file,
// and kCurrent on Windows.
User RestrictedUser();

// Runs `body` in a child process and gives its return value, or -1 when the child did not
// exit normally. Process-wide settings (limits, signals, user) stay in the child.
// POSIX only: Windows cannot fork, and its tests need no child but the tool itself.
int InChildProcess(User user, const std::function<int()>& body);

// Hands `path` and everything below it to the user that kUnprivileged stands for.
// On Windows, where there is no such user, it fails the test.
void GiveToUnprivileged(const std::filesystem::path& path);

struct ProgramRun {
  // The exit status, or -1 when the program did not exit normally.
  int exit_code;
  // Everything written to standard output and standard error.
  std::string output;
  // The signal that ended the program; 0 when it exited.
  int signal = 0;
};

// Runs the program at `executable` with no arguments and an empty environment from the
// working directory `cwd`, under a name that says nothing of where the program is.
ProgramRun RunProgram(const std::filesystem::path& executable, const std::filesystem::path& cwd,
                      User user = User::kCurrent);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_SUPPORT_PROCESS_H_
