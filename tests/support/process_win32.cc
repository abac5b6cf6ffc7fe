#include "support/process_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace datafix::testing {

namespace {

// Closes a handle when it goes out of scope.
struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// `error` in figures and in the system's words, such as "2 (The system cannot find the file
// specified.)".
std::string Described(DWORD error) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string words = length > 0 ? std::string(text, length) : "no description";
  ::LocalFree(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r')) words.pop_back();
  return std::to_string(error) + " (" + words + ")";
}

// What an exit status says beyond itself: an NTSTATUS error (0xC0000000 and above) is how
// Windows and Wine end a process that could not start or that crashed, before the program could
// say anything. Empty for any other status.
std::string StartFailure(DWORD exit_code) {
  if (exit_code < 0xC0000000u) return {};
  char figures[16];
  std::snprintf(figures, sizeof figures, "0x%08lX", static_cast<unsigned long>(exit_code));
  std::string why = "the program ended with status " + std::string(figures);
  switch (exit_code) {
    case 0xC0000135u:
      return why + ": a DLL it needs was not found";
    case 0xC0000142u:
      return why + ": a DLL it needs failed to initialise";
    case 0xC000007Bu:
      return why + ": it is not a valid program for this system";
    case 0xC0000005u:
      return why + ": an access violation";
    default:
      return why + ": it could not start, or crashed";
  }
}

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
  if (!started) {
    return {-1, "CreateProcessW could not start " + executable.string() + ": " +
                    Described(::GetLastError())};
  }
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
      return {-1, "ResumeThread failed: " + Described(::GetLastError())};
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
    // Said in the output, which the tests expect empty, so that such a run explains itself.
    run.output += StartFailure(exit_code);
  }
  return run;
}

}  // namespace datafix::testing
