#include "support/process_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

namespace fs = std::filesystem;

namespace datafix::testing {

namespace {

// Closes a handle when it goes out of scope.
struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace

User RestrictedUser() { return User::kCurrent; }

void GiveToUnprivileged(const fs::path&) {
  ADD_FAILURE() << "Windows tests have no unprivileged user to give files to";
}

ProgramRun RunProgram(const fs::path& executable, const fs::path& cwd, User user) {
  if (user != User::kCurrent) {
    ADD_FAILURE() << "Windows tests have no unprivileged user to run as";
    return {-1, {}};
  }
  return RunProgramPrepared(executable, cwd, nullptr);
}

ProgramRun RunProgramPrepared(
    const fs::path& executable, const fs::path& cwd,
    const std::function<std::string(const PROCESS_INFORMATION&)>& prepare) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return {-1, "CreatePipe failed"};
  const UniqueHandle reader(read_end);
  UniqueHandle writer(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  // Output and errors share one pipe; under Wine, Wine's own messages do not come through
  // it, as they go to the Unix standard error rather than to the Windows handles.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  wchar_t command_line[] = L"datafix-under-test";
  wchar_t environment[] = L"\0";
  PROCESS_INFORMATION process{};
  const DWORD suspended = prepare ? CREATE_SUSPENDED : 0;
  // Wine on a busy machine now and then reports ERROR_INTERNAL_ERROR for a process that died
  // while Wine set it up, before any of the program ran: it is started again.
  BOOL started = FALSE;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    started = ::CreateProcessW(executable.c_str(), command_line, nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | suspended,
                               environment, cwd.c_str(), &startup, &process);
    if (!started && ::GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  if (!started) return {-1, "CreateProcessW failed: " + std::to_string(::GetLastError())};
  const UniqueHandle child(process.hProcess);
  const UniqueHandle main_thread(process.hThread);
  if (prepare) {
    const std::string failure = prepare(process);
    if (!failure.empty()) {
      ::TerminateProcess(process.hProcess, 1);
      ::WaitForSingleObject(process.hProcess, INFINITE);
      return {-1, failure};
    }
    if (::ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
      ::TerminateProcess(process.hProcess, 1);
      return {-1, "ResumeThread failed: " + std::to_string(::GetLastError())};
    }
  }
  // Only the child holds the writing end now, so the reads end when it does.
  writer.reset();

  ProgramRun run{-1, {}};
  char piece[4096];
  DWORD count = 0;
  while (::ReadFile(read_end, piece, sizeof piece, &count, nullptr) && count > 0) {
    run.output.append(piece, count);
  }
  DWORD exit_code = 0;
  if (::WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(process.hProcess, &exit_code)) {
    run.exit_code = static_cast<int>(exit_code);
  }
  return run;
}

}  // namespace datafix::testing
