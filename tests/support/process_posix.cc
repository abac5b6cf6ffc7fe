/*
 * Runs a function or a program in a forked child, as the current user or with fewer rights, and
 * collects how it ended. InChildProcess and RunProgramWithEnvironment both fork, call Become in
 * the child and wait in the parent, so the rights given up are the child's alone. A child that
 * cannot be set up ends with status 126 or 127, which the caller sees as an ordinary exit status.
 */
#include "support/process_posix.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
  // The order matters: once setuid has given up root, the groups can no longer be changed.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    ::_exit(126);
  }
}

// Gives up CAP_SYS_ADMIN for good, for this process and every program it executes.
void DropAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) ::_exit(126);
  // The capability sets are split into 32-bit words: CAP_SYS_ADMIN is 21, which gives word 0 and
  // the mask 1 << 21.
  const unsigned index = CAP_TO_INDEX(CAP_SYS_ADMIN);
  const unsigned mask = CAP_TO_MASK(CAP_SYS_ADMIN);
  data[index].effective &= ~mask;
  data[index].inheritable &= ~mask;
  // Root regains the bounding set's capabilities at each execve.
  if (IsRoot() && ::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) ::_exit(126);
  // These changes are in memory only until capset applies them, so the prctl above still runs with
  // the old rights.
  data[index].permitted &= ~mask;
  if (::syscall(SYS_capset, &header, data) != 0) ::_exit(126);
}

// Becomes the user that `user` stands for.
void Become(User user) {
  if (user == User::kUnprivileged) BecomeUnprivileged();
  if (user == User::kWithoutAdmin) DropAdmin();
}

// The raw wait status of `child`, or -1 when it cannot be had.
int WaitStatus(pid_t child) {
  int status = 0;
  return ::waitpid(child, &status, 0) == child ? status : -1;
}

int WaitFor(pid_t child) {
  const int status = WaitStatus(child);
  // A child that exits with 3 gives 3; one ended by a signal gives -1.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

User RestrictedUser() { return User::kUnprivileged; }

// Only the low 8 bits of what `body` returns come back, so 256 arrives as 0; what it changes in
// ordinary memory is lost with the child.
int InChildProcess(User user, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    Become(user);
    ::_exit(body());
  }
  return child < 0 ? -1 : WaitFor(child);
}

void GiveToUnprivileged(const fs::path& path) {
  if (!IsRoot()) return;
  ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
  // A link is handed over itself but not followed, even when it leads to a directory.
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
}

ProgramRun RunProgram(const fs::path& executable, const fs::path& cwd, User user) {
  return RunProgramWithEnvironment(executable, cwd, user, {});
}

ProgramRun RunProgramWithEnvironment(const fs::path& executable, const fs::path& cwd, User user,
                                     const std::vector<std::string>& environment) {
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& variable : environment)
    envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, "pipe failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // Before chdir, so that entering `cwd` is subject to the permissions of that user.
    Become(user);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Called by a name that says nothing of where the program is.
    char* const argv[] = {const_cast<char*>("datafix-under-test"), nullptr};
    ::execve(executable.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent's write end has to be closed by now, or the loop below would never see the end of
  // the output.
  ProgramRun run{-1, {}};
  char piece[4096];
  for (ssize_t count; (count = ::read(pipe_fds[0], piece, sizeof piece)) > 0;) {
    run.output.append(piece, static_cast<std::size_t>(count));
  }
  ::close(pipe_fds[0]);
  if (child <= 0) return run;
  // Waits only after the output is drained: a child blocked on a full pipe would never end.
  const int status = WaitStatus(child);
  if (status != -1 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  // A program ended by SIGTERM leaves exit_code at -1 and sets signal to 15.
  if (status != -1 && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace datafix::testing
