#include "fault/injection_win32.h"

#include <atomic>
#include <cwchar>
#include <iterator>
#include <memory>
#include <thread>

#include "support/process_win32.h"

namespace fs = std::filesystem;

namespace datafix::testing {

namespace {

// Closes a handle when it goes out of scope.
struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Unmaps a view when it goes out of scope.
struct ViewUnmapper {
  void operator()(FaultControl* control) const { ::UnmapViewOfFile(control); }
};

std::string Failed(const char* what) {
  return std::string(what) + " failed: " + std::to_string(::GetLastError());
}

// Loads the library at `library` into the suspended `process`: a thread of its own runs
// LoadLibraryW there, and the library does its work before that returns. This first thread
// also sets the process up (its DLLs loaded, the program's imports bound), which the library
// needs. LoadLibraryW is at the same address in every process: kernel32 is mapped at one
// address system-wide. An error message, or the empty string.
std::string LoadInto(HANDLE process, const std::wstring& library) {
  const SIZE_T size = (library.size() + 1) * sizeof(wchar_t);
  void* const remote =
      ::VirtualAllocEx(process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (remote == nullptr) return Failed("VirtualAllocEx");
  if (!::WriteProcessMemory(process, remote, library.c_str(), size, nullptr)) {
    return Failed("WriteProcessMemory");
  }
  const auto load_library = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
  const UniqueHandle thread(
      ::CreateRemoteThread(process, nullptr, 0, load_library, remote, 0, nullptr));
  if (!thread) return Failed("CreateRemoteThread");
  DWORD loaded = 0;
  if (::WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeThread(thread.get(), &loaded)) {
    return Failed("waiting for LoadLibraryW");
  }
  ::VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  // The low half of the module's address, or 0 when it did not load.
  if (loaded == 0) return "the fault library did not load into the program";
  return {};
}

}  // namespace

FaultyRun RunWithFault(const fs::path& executable, const fs::path& cwd, const FaultPlan& plan) {
  static const std::wstring library = fs::absolute(DATAFIX_FAULT_LIBRARY).wstring();
  FaultyRun faulty;
  UniqueHandle mapping;
  std::unique_ptr<FaultControl, ViewUnmapper> control;
  // The other program of Watch::kWaitAtRefusedWrite, which waits for the refusal while the tool
  // runs, and is told to stop once the run is over.
  std::thread other_program;
  std::atomic<bool> run_over{false};
  std::atomic<bool> at_refusal_called{false};
  faulty.run = RunProgramPrepared(executable, cwd, [&](const PROCESS_INFORMATION& process) {
    mapping.reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       sizeof(FaultControl),
                                       FaultControlName(process.dwProcessId).c_str()));
    if (!mapping) return Failed("CreateFileMappingW");
    control.reset(static_cast<FaultControl*>(
        ::MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0)));
    if (!control) return Failed("MapViewOfFile");
    *control = FaultControl{};
    control->at = plan.at;
    control->action = plan.action;
    control->error = plan.error;
    control->repeat = plan.repeat;
    control->instant_pauses = plan.instant_pauses ? 1 : 0;
    control->deny_creation = plan.deny_creation ? 1 : 0;
    control->play_fat = plan.play_fat ? 1 : 0;
    control->audit_readable = plan.audit_readable ? 1 : 0;
    control->hold_ms = plan.hold_ms;
    control->hold_share = plan.hold_share;
    control->read_hold_ms = plan.read_hold_ms;
    control->read_hold_share = plan.read_hold_share;
    plan.read_held_for_good.copy(control->read_held_for_good,
                                 std::size(control->read_held_for_good) - 1);
    if (plan.watched.size() + 1 > sizeof control->watched / sizeof(wchar_t) ||
        plan.new_content.size() > sizeof control->new_content) {
      return std::string("the watched name or the new content is too long");
    }
    control->watch = plan.watch;
    std::wcscpy(control->watched, plan.watched.c_str());
    plan.new_content.copy(control->new_content, plan.new_content.size());
    control->new_content_size = static_cast<std::uint32_t>(plan.new_content.size());
    if (plan.at_refusal) {
      volatile FaultControl* const shared = control.get();
      other_program = std::thread([shared, &plan, &run_over, &at_refusal_called] {
        while (shared->watched_refused == 0) {
          if (run_over) return;
          ::Sleep(1);
        }
        plan.at_refusal();
        at_refusal_called = true;
        shared->resumed = 1;
      });
    }
    return LoadInto(process.hProcess, library);
  });
  run_over = true;
  if (other_program.joinable()) other_program.join();
  if (control) {
    faulty.installed = control->installed != 0;
    faulty.calls = control->calls;
    faulty.reached = control->reached != 0;
    faulty.reached_function = control->reached_function;
    faulty.reached_file = control->reached_file;
    faulty.reached_written = control->reached_written != 0;
    faulty.reached_file_written = control->reached_file_written != 0;
    faulty.imports = control->imports;
    faulty.import_count = static_cast<int>(control->import_count);
    faulty.pauses = control->pauses;
    faulty.paused_ms = control->paused_ms;
    faulty.denied_creations = control->denied_creations;
    faulty.holds = control->holds;
    faulty.refused_write_opens = control->refused_write_opens;
    faulty.watched_reads = control->watched_reads;
    faulty.watched_refused = control->watched_refused != 0;
    faulty.watched_reads_at_refusal = control->watched_reads_at_refusal;
    faulty.at_refusal_called = at_refusal_called;
    faulty.renamed_away = control->renamed_away != 0;
    faulty.writes_after_rename = control->writes_after_rename;
  }
  return faulty;
}

}  // namespace datafix::testing
