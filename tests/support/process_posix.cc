#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"

namespace fs = std::filesystem;

namespace datafix::testing {

namespace {

constexpr uid_t kNobody = 65534;

bool IsRoot() { return ::geteuid() == 0; }

void BecomeUnprivileged() {
  if (!IsRoot()) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    ::_exit(126);
  }
}

int WaitFor(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

int InChildProcess(User user, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (user == User::kUnprivileged) BecomeUnprivileged();
    ::_exit(body());
  }
  return child < 0 ? -1 : WaitFor(child);
}

void GiveToUnprivileged(const fs::path& path) {
  if (!IsRoot()) return;
  ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
}

ProgramRun RunProgram(const fs::path& executable, const fs::path& cwd, User user) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, "pipe failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (user == User::kUnprivileged) BecomeUnprivileged();
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Called by a name that says nothing of where the program is.
    char* const argv[] = {const_cast<char*>("datafix-under-test"), nullptr};
    char* const envp[] = {nullptr};
    ::execve(executable.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  ProgramRun run{-1, {}};
  char piece[4096];
  for (ssize_t count; (count = ::read(pipe_fds[0], piece, sizeof piece)) > 0;) {
    run.output.append(piece, static_cast<std::size_t>(count));
  }
  ::close(pipe_fds[0]);
  if (child > 0) run.exit_code = WaitFor(child);
  return run;
}

}  // namespace datafix::testing
