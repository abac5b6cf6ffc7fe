// Loaded into datafix.exe before its first instruction runs (see injection_win32.cc), to make
// one chosen file-system call go wrong, so that the tests can stop or fail the shipped
// program at every point of its run. It points the program's own import table entries for
// the file functions at counting wrappers: calls that Windows' DLLs make among themselves are
// not the program's and stay uncounted. Functions that the program finds through
// GetProcAddress are counted too. What to do comes through the shared FaultControl.
#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "fault/fault_control_win32.h"

namespace {

using datafix::testing::FaultAction;
using datafix::testing::FaultControl;
using datafix::testing::Watch;

FaultControl* control = nullptr;

// What a wrapped function returns when it fails, beside its last error.
enum class Failure {
  // FALSE, 0 or NULL.
  kZero,
  kInvalidHandle,
  kInvalidAttributes,
  // The error itself, as the security functions report it.
  kErrorCode,
};

// Adds `name` to the list of counted functions that the test prints.
void Report(const char* name) {
  const std::size_t used = std::strlen(control->imports);
  const std::size_t length = std::strlen(name);
  if (used + length + 2 > sizeof control->imports) return;
  if (used > 0) control->imports[used] = ' ';
  std::memcpy(control->imports + used + (used > 0 ? 1 : 0), name, length + 1);
  ++control->import_count;
}

// Counts a call of `name`; true when it is the chosen one, which is then marked as reached.
bool IsChosen(const char* name) {
  const LONG64 count = ::InterlockedIncrement64(&control->calls);
  if (count != control->at) return false;
  const std::size_t length = std::min(std::strlen(name), sizeof control->reached_function - 1);
  std::memcpy(control->reached_function, name, length);
  control->reached_function[length] = '\0';
  control->reached = 1;
  return true;
}

// The handles the program wrote through, and the pattern each listing handle was opened on,
// so that a fault on a handle can tell which file or folder it was for.
std::set<HANDLE> written_handles;
std::map<HANDLE, std::wstring> listing_patterns;

// The system's GetFinalPathNameByHandleW, uncounted.
decltype(&::GetFinalPathNameByHandleW) real_final_path = nullptr;

// `path` as the files the program wrote are kept: without a "\\?\" prefix, in lower case.
std::wstring PathKey(std::wstring path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) path.erase(0, 4);
  std::transform(path.begin(), path.end(), path.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  return path;
}

// The files the program wrote through any handle.
std::set<std::wstring> written_paths;

// Notes the file of `handle`, just written through, as one the program wrote.
void NoteWritten(HANDLE handle) {
  // Set when the library is loaded, which cppcheck does not follow.
  // cppcheck-suppress knownConditionTrueFalse
  if (real_final_path == nullptr) return;
  wchar_t path[1024];
  const DWORD length = real_final_path(handle, path, 1024, VOLUME_NAME_DOS);
  if (length > 0 && length < 1024) written_paths.insert(PathKey(path));
}

// Notes `path` as the file of the chosen call.
void NotePath(const wchar_t* path) {
  if (path == nullptr) return;
  control->reached_file_written = written_paths.count(PathKey(path)) != 0 ? 1 : 0;
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, path, -1, control->reached_file,
                                           sizeof control->reached_file, nullptr, nullptr);
  if (length <= 0) control->reached_file[0] = '\0';
}

// Notes the file or folder of `handle` as the file of the chosen call.
void NoteHandle(HANDLE handle) {
  control->reached_written = written_handles.count(handle) != 0 ? 1 : 0;
  // Set when the library is loaded, which cppcheck does not follow.
  // cppcheck-suppress knownConditionTrueFalse
  if (real_final_path != nullptr) {
    wchar_t path[1024];
    const DWORD length = real_final_path(handle, path, 1024, VOLUME_NAME_DOS);
    if (length > 0 && length < 1024) {
      NotePath(path);
      return;
    }
  }
  const auto listing = listing_patterns.find(handle);
  if (listing != listing_patterns.end()) NotePath(listing->second.c_str());
}

// Notes what the chosen call with `params` is on: its first parameter, a path or a handle; for
// DuplicateHandle, the handle duplicated.
template <typename... Params>
void NoteFile(Params... params) {
  if constexpr (std::is_same_v<void (*)(Params...),
                               void (*)(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD)>) {
    NoteHandle(std::get<1>(std::forward_as_tuple(params...)));
  } else if constexpr (sizeof...(Params) > 0) {
    using First = std::tuple_element_t<0, std::tuple<Params...>>;
    const First first = std::get<0>(std::forward_as_tuple(params...));
    if constexpr (std::is_same_v<First, LPCWSTR> || std::is_same_v<First, LPWSTR>) {
      NotePath(first);
    } else if constexpr (std::is_same_v<First, HANDLE>) {
      NoteHandle(first);
    }
  }
}

// The function whose calls kRefuse refuses still, and how many more it refuses.
const char* refused_function = nullptr;
std::uint32_t refusals_left = 0;

// Whether this call of `name` is one that kRefuse still refuses; it is then counted.
bool RefusedStill(const char* name) {
  if (refusals_left == 0 || refused_function != name) return false;
  --refusals_left;
  ::InterlockedIncrement64(&control->calls);
  return true;
}

// The files held as a scanner holds them, with the time each is let go; every name held once.
struct Held {
  HANDLE handle;
  ULONGLONG until;
};
std::vector<Held> held_files;
std::set<std::wstring> held_names;

// The system's CreateFileW and CloseHandle, uncounted, once the program's imports are known.
decltype(&::CreateFileW) real_create_file = nullptr;
decltype(&::CloseHandle) real_close_handle = nullptr;

// Lets go of each held file whose time is up. The program runs on one thread, so letting go
// at its next call is the same to it as letting go on time.
void LetGo() {
  const ULONGLONG now = ::GetTickCount64();
  held_files.erase(std::remove_if(held_files.begin(), held_files.end(),
                                  [now](const Held& held) {
                                    if (held.until > now) return false;
                                    real_close_handle(held.handle);
                                    return true;
                                  }),
                   held_files.end());
}

// Opens and holds the file at `path` as hold_ms asks, unless that name was held before or the
// file cannot be opened (the program still has it open without sharing it).
void Hold(const wchar_t* path) {
  // Set when the library is installed, which cppcheck does not follow.
  // cppcheck-suppress knownConditionTrueFalse
  if (control->hold_ms == 0 || real_create_file == nullptr || !held_names.insert(path).second) {
    return;
  }
  const HANDLE handle =
      real_create_file(path, GENERIC_READ, control->hold_share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  held_files.push_back({handle, ::GetTickCount64() + control->hold_ms});
  ::InterlockedIncrement64(&control->holds);
}

// The handles the program read through.
std::set<HANDLE> read_handles;

// The file of `handle`, where read_hold_ms asks for it to be held once the program closes
// `handle`: one the program read through it and never wrote through it, in a folder named
// "Units". Empty otherwise.
std::wstring HeldOnceClosed(HANDLE handle) {
  // Set when the library is installed, which cppcheck does not follow.
  // cppcheck-suppress knownConditionTrueFalse
  if (control->read_hold_ms == 0 || real_final_path == nullptr || read_handles.count(handle) == 0 ||
      written_handles.count(handle) != 0) {
    return {};
  }
  wchar_t path[1024];
  const DWORD length = real_final_path(handle, path, 1024, VOLUME_NAME_DOS);
  if (length == 0 || length >= 1024) return {};
  const std::wstring key = PathKey(path);
  const std::size_t name = key.find_last_of(L'\\');
  if (name == std::wstring::npos || name == 0) return {};
  const std::size_t folder = key.find_last_of(L'\\', name - 1);
  if (folder == std::wstring::npos || key.compare(folder + 1, name - folder - 1, L"units") != 0) {
    return {};
  }
  return path;
}

// Opens and holds the file at `path`, just closed by the program, as read_hold_ms asks, unless it
// was held before.
void HoldClosed(const std::wstring& path) {
  if (path.empty() || !held_names.insert(path).second) return;
  const HANDLE handle = real_create_file(path.c_str(), GENERIC_READ, control->read_hold_share,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  const std::wstring key = PathKey(path);
  const bool for_good =
      control->read_held_for_good[0] != L'\0' &&
      key.substr(key.find_last_of(L'\\') + 1) == PathKey(control->read_held_for_good);
  held_files.push_back(
      {handle, for_good ? ~ULONGLONG{0} : ::GetTickCount64() + control->read_hold_ms});
  ::InterlockedIncrement64(&control->holds);
}

// Whether `path` names the watched file: its last part is the watched name, whatever its case.
bool IsWatched(const wchar_t* path) {
  if (control->watch == Watch::kNone || path == nullptr) return false;
  const wchar_t* name = path;
  for (const wchar_t* at = path; *at != L'\0'; ++at) {
    if (*at == L'\\' || *at == L'/') name = at + 1;
  }
  const std::size_t length = std::wcslen(name);
  if (length != std::wcslen(control->watched)) return false;
  for (std::size_t i = 0; i < length; ++i) {
    if (std::towlower(name[i]) != std::towlower(control->watched[i])) return false;
  }
  return true;
}

// The path of the file that `handle` is open on, or the empty string.
std::wstring PathOf(HANDLE handle) {
  // Set when the library is loaded, which cppcheck does not follow.
  // cppcheck-suppress knownConditionTrueFalse
  if (real_final_path == nullptr) return {};
  wchar_t path[1024];
  const DWORD length = real_final_path(handle, path, 1024, VOLUME_NAME_DOS);
  return length > 0 && length < 1024 ? std::wstring(path, length) : std::wstring();
}

// Counts a read that went through on the watched file.
void NoteRead(HANDLE handle) {
  if (control->watch != Watch::kNone && IsWatched(PathOf(handle).c_str())) {
    ::InterlockedIncrement64(&control->watched_reads);
  }
}

// After an open of `path` with `access` that failed: where it is the first open of the watched
// file for writing that another program's hold refused, the program is kept there until the
// test has acted as that program, and then gets the refusal, as if it had come just now.
void WaitAtRefusal(const wchar_t* path, DWORD access) {
  const DWORD error = ::GetLastError();
  if (control->watch != Watch::kWaitAtRefusedWrite || control->watched_refused != 0 ||
      error != ERROR_SHARING_VIOLATION || (access & (GENERIC_WRITE | FILE_WRITE_DATA)) == 0 ||
      !IsWatched(path)) {
    return;
  }
  control->watched_reads_at_refusal = control->watched_reads;
  ::MemoryBarrier();
  control->watched_refused = 1;
  // A test that never answers must not hang the run for good.
  const ULONGLONG give_up = ::GetTickCount64() + 60000;
  while (*static_cast<volatile std::uint32_t*>(&control->resumed) == 0 &&
         ::GetTickCount64() < give_up) {
    ::Sleep(1);
  }
  ::SetLastError(error);
}

// The handles whose file was renamed away under them.
std::set<HANDLE> renamed_handles;
bool rename_tried = false;

// Before the first write on the watched file: the file is renamed to its name with ".bak"
// added, under the program's open handle, and a new file takes its name, as an editor that
// keeps a backup saves. Through the system's own functions, uncounted.
void RenameAway(HANDLE handle) {
  if (control->watch != Watch::kRenameAwayAtWrite || rename_tried) return;
  const std::wstring path = PathOf(handle);
  if (!IsWatched(path.c_str())) return;
  rename_tried = true;
  if (!::MoveFileExW(path.c_str(), (path + L".bak").c_str(), 0)) return;
  renamed_handles.insert(handle);
  const HANDLE created =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (created == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  const bool whole =
      ::WriteFile(created, control->new_content, control->new_content_size, &written, nullptr) &&
      written == control->new_content_size;
  if (::CloseHandle(created) && whole) control->renamed_away = 1;
}

[[noreturn]] void Die() {
  ::TerminateProcess(::GetCurrentProcess(), datafix::testing::kKilledExitCode);
  // TerminateProcess on the calling process does not return.
  for (;;) ::Sleep(INFINITE);
}

// The system's DeleteFileW, for the removal a played FAT makes.
decltype(&::DeleteFileW) real_delete_file = nullptr;

// The removal that a rename from `from` over the file `to` starts with on a played FAT, and the
// moment after it, counted as a call of MoveFileExW of its own. True when that call is to fail
// (its error is then the last error); the process ends there when it is to be ended.
bool PlayedRemoval(const wchar_t* from, const wchar_t* to) {
  // Set when the library is installed, which cppcheck does not follow.
  // cppcheck-suppress knownConditionTrueFalse
  if (real_delete_file == nullptr) return false;
  const DWORD attributes = ::GetFileAttributesW(to);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ::GetFileAttributesW(from) == INVALID_FILE_ATTRIBUTES || !real_delete_file(to)) {
    return false;
  }
  if (!IsChosen("MoveFileExW")) return false;
  if (control->action == FaultAction::kKillBefore || control->action == FaultAction::kKillAfter) {
    Die();
  }
  return true;
}

// A function of the program's that is counted: `kName`, of type `Function`.
template <typename Function, const char* kName, Failure kFailure>
struct Hook;

template <typename Result, typename... Params, const char* kName, Failure kFailure>
struct Hook<Result (*)(Params...), kName, kFailure> {
  // Whether deny_creation refuses this call: a CreateFileW that may create its file.
  static bool IsDeniedCreation(Params... params) {
    if constexpr (std::is_same_v<Result (*)(Params...), decltype(&::CreateFileW)>) {
      const DWORD disposition = std::get<4>(std::forward_as_tuple(params...));
      return control->deny_creation != 0 && disposition != OPEN_EXISTING &&
             disposition != TRUNCATE_EXISTING;
    } else {
      return false;
    }
  }

  // The system's own definition.
  static inline Result (*real)(Params...) = nullptr;

  // The system's own definition called, with a rename's names held before and after it, and
  // what a played FAT changes in a call that goes through: its volumes' name, and a rename over
  // a file that removes the file first. Ends or fails the call as the chosen one would, where
  // the moment after the removal is that call.
  static Result Real(Params... params) {
    if constexpr (std::is_same_v<Result (*)(Params...), decltype(&::MoveFileExW)>) {
      const auto& [from, to, flags] = std::forward_as_tuple(params...);
      Hold(from);
      if (control->play_fat != 0 && (flags & MOVEFILE_REPLACE_EXISTING) != 0 &&
          PlayedRemoval(from, to)) {
        ::SetLastError(control->error);
        return FALSE;
      }
      const Result result = real(params...);
      if (result) Hold(to);
      return result;
    } else if constexpr (std::is_same_v<Result (*)(Params...), decltype(&::CreateFileW)>) {
      const auto& [path, access, share, security, disposition, flags, model] =
          std::forward_as_tuple(params...);
      const HANDLE result = control->audit_readable != 0 && (access & ACCESS_SYSTEM_SECURITY) != 0
                                ? real(path, (access & ~ACCESS_SYSTEM_SECURITY) | READ_CONTROL,
                                       share, security, disposition, flags, model)
                                : real(params...);
      if (result == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION &&
          (access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0) {
        ::InterlockedIncrement64(&control->refused_write_opens);
        ::SetLastError(ERROR_SHARING_VIOLATION);
      }
      if (result == INVALID_HANDLE_VALUE) WaitAtRefusal(path, access);
      return result;
    } else if constexpr (std::is_same_v<Result (*)(Params...), decltype(&::GetSecurityInfo)>) {
      const auto& [handle, type, which, owner, group, dacl, sacl, descriptor] =
          std::forward_as_tuple(params...);
      if (control->audit_readable != 0 && which == SACL_SECURITY_INFORMATION &&
          descriptor != nullptr) {
        *descriptor = ::LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
        if (*descriptor == nullptr ||
            !::InitializeSecurityDescriptor(*descriptor, SECURITY_DESCRIPTOR_REVISION)) {
          return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (sacl != nullptr) *sacl = nullptr;
        return ERROR_SUCCESS;
      }
      return real(params...);
    } else if constexpr (std::is_same_v<Result (*)(Params...), decltype(&::ReadFile)>) {
      const Result result = real(params...);
      if (result) {
        const HANDLE handle = std::get<0>(std::forward_as_tuple(params...));
        read_handles.insert(handle);
        NoteRead(handle);
      }
      return result;
    } else if constexpr (std::is_same_v<Result (*)(Params...), decltype(&::WriteFile)>) {
      const HANDLE handle = std::get<0>(std::forward_as_tuple(params...));
      RenameAway(handle);
      const Result result = real(params...);
      if (result) {
        written_handles.insert(handle);
        NoteWritten(handle);
        if (renamed_handles.count(handle) != 0) {
          ::InterlockedIncrement64(&control->writes_after_rename);
        }
      }
      return result;
    } else if constexpr (std::is_same_v<Result (*)(Params...), decltype(&::FindFirstFileW)> ||
                         std::is_same_v<Result (*)(Params...), decltype(&::FindFirstFileExW)>) {
      const Result result = real(params...);
      if (result != INVALID_HANDLE_VALUE) {
        listing_patterns[result] = std::get<0>(std::forward_as_tuple(params...));
      }
      return result;
    } else if constexpr (std::is_same_v<Result (*)(Params...),
                                        decltype(&::GetFileInformationByHandleEx)>) {
      const Result result = real(params...);
      const auto& [handle, kind, information, size] = std::forward_as_tuple(params...);
      // FAT keeps no change time: it gives the last-write time in its place, so that a save
      // whose last-write time was put back leaves no trace in the times.
      if (result && control->play_fat != 0 && kind == FileBasicInfo &&
          size >= sizeof(FILE_BASIC_INFO)) {
        auto* const basic = static_cast<FILE_BASIC_INFO*>(information);
        basic->ChangeTime = basic->LastWriteTime;
      }
      return result;
    } else if constexpr (std::is_same_v<Result (*)(Params...),
                                        decltype(&::GetVolumeInformationByHandleW)>) {
      const Result result = real(params...);
      const auto& name = std::get<6>(std::forward_as_tuple(params...));
      const DWORD size = std::get<7>(std::forward_as_tuple(params...));
      if (result && control->play_fat != 0 && name != nullptr && size >= 6) {
        std::wcscpy(name, L"FAT32");
      }
      return result;
    } else {
      return real(params...);
    }
  }

  static Result Wrapper(Params... params) {
    LetGo();
    DWORD error = control->error;
    if (IsDeniedCreation(params...)) {
      ::InterlockedIncrement64(&control->denied_creations);
      error = ERROR_ACCESS_DENIED;
    } else if (!RefusedStill(kName)) {
      if (!IsChosen(kName)) return Real(params...);
      NoteFile(params...);
      switch (control->action) {
        case FaultAction::kKillBefore:
          Die();
        case FaultAction::kKillAfter:
          Real(params...);
          Die();
        case FaultAction::kRefuse:
          refused_function = kName;
          refusals_left = control->repeat > 0 ? control->repeat - 1 : 0;
          break;
        case FaultAction::kFail:
          break;
      }
    }
    ::SetLastError(error);
    if constexpr (kFailure == Failure::kInvalidHandle) {
      return INVALID_HANDLE_VALUE;
    } else if constexpr (kFailure == Failure::kInvalidAttributes) {
      return INVALID_FILE_ATTRIBUTES;
    } else if constexpr (kFailure == Failure::kErrorCode) {
      return error;
    } else {
      return Result{};
    }
  }
};

// CloseHandle: a failed close still closes, as it does on Windows, where the error of a close
// only reports what went wrong while the handle went away.
constexpr char kCloseHandle[] = "CloseHandle";

// Sleep, through which the program pauses: counted, and skipped where the test asks for it.
decltype(&::Sleep) real_sleep = nullptr;

void WINAPI CountedSleep(DWORD milliseconds) {
  ::InterlockedIncrement64(&control->pauses);
  ::InterlockedExchangeAdd64(&control->paused_ms, milliseconds);
  if (control->instant_pauses == 0) real_sleep(milliseconds);
  LetGo();
}

BOOL WINAPI CountedCloseHandle(HANDLE handle) {
  LetGo();
  const bool chosen = IsChosen(kCloseHandle);
  if (chosen) NoteHandle(handle);
  const std::wstring to_hold = HeldOnceClosed(handle);
  read_handles.erase(handle);
  written_handles.erase(handle);
  listing_patterns.erase(handle);
  renamed_handles.erase(handle);
  if (!chosen) {
    const BOOL closed = real_close_handle(handle);
    HoldClosed(to_hold);
    return closed;
  }
  if (control->action == FaultAction::kKillBefore) Die();
  real_close_handle(handle);
  if (control->action == FaultAction::kKillAfter) Die();
  ::SetLastError(control->error);
  return FALSE;
}

// A counted function: its name, its wrapper and where its real definition goes.
struct Import {
  const char* name;
  ULONG_PTR wrapper;
  ULONG_PTR* real;
};

// Only the function's type is taken from the headers: the library imports none of the
// functions it counts, so that it loads wherever the program does.
template <typename Function, const char* kName, Failure kFailure = Failure::kZero>
Import Counted() {
  using H = Hook<Function, kName, kFailure>;
  return {kName, reinterpret_cast<ULONG_PTR>(&H::Wrapper), reinterpret_cast<ULONG_PTR*>(&H::real)};
}

// The names, as template arguments must be objects of their own.
constexpr char kCreateFileW[] = "CreateFileW";
constexpr char kCreateFile2[] = "CreateFile2";
constexpr char kReadFile[] = "ReadFile";
constexpr char kWriteFile[] = "WriteFile";
constexpr char kSetFilePointerEx[] = "SetFilePointerEx";
constexpr char kSetEndOfFile[] = "SetEndOfFile";
constexpr char kSetFileInformationByHandle[] = "SetFileInformationByHandle";
constexpr char kFlushFileBuffers[] = "FlushFileBuffers";
constexpr char kMoveFileExW[] = "MoveFileExW";
constexpr char kMoveFileWithProgressW[] = "MoveFileWithProgressW";
constexpr char kReplaceFileW[] = "ReplaceFileW";
constexpr char kDeleteFileW[] = "DeleteFileW";
constexpr char kCreateHardLinkW[] = "CreateHardLinkW";
constexpr char kFindFirstFileW[] = "FindFirstFileW";
constexpr char kFindFirstFileExW[] = "FindFirstFileExW";
constexpr char kFindNextFileW[] = "FindNextFileW";
constexpr char kFindFirstStreamW[] = "FindFirstStreamW";
constexpr char kFindNextStreamW[] = "FindNextStreamW";
constexpr char kGetFileAttributesW[] = "GetFileAttributesW";
constexpr char kGetFileAttributesExW[] = "GetFileAttributesExW";
constexpr char kSetFileAttributesW[] = "SetFileAttributesW";
constexpr char kGetFileInformationByHandle[] = "GetFileInformationByHandle";
constexpr char kGetFileInformationByHandleEx[] = "GetFileInformationByHandleEx";
constexpr char kGetFileType[] = "GetFileType";
constexpr char kGetFileSizeEx[] = "GetFileSizeEx";
constexpr char kGetFinalPathNameByHandleW[] = "GetFinalPathNameByHandleW";
constexpr char kDuplicateHandle[] = "DuplicateHandle";
constexpr char kGetFileTime[] = "GetFileTime";
constexpr char kSetFileTime[] = "SetFileTime";
constexpr char kLockFileEx[] = "LockFileEx";
constexpr char kDeviceIoControl[] = "DeviceIoControl";
constexpr char kBackupRead[] = "BackupRead";
constexpr char kBackupWrite[] = "BackupWrite";
constexpr char kEncryptFileW[] = "EncryptFileW";
constexpr char kFileEncryptionStatusW[] = "FileEncryptionStatusW";
constexpr char kGetVolumeInformationByHandleW[] = "GetVolumeInformationByHandleW";
constexpr char kGetSecurityInfo[] = "GetSecurityInfo";
constexpr char kSetSecurityInfo[] = "SetSecurityInfo";
constexpr char kGetNamedSecurityInfoW[] = "GetNamedSecurityInfoW";
constexpr char kSetNamedSecurityInfoW[] = "SetNamedSecurityInfoW";

// Every function through which the program can open, read, write, flush, rename, remove,
// list, close or ask about a file, or carry over what a file keeps besides its bytes.
Import* Imports(std::size_t* count) {
  static Import imports[] = {
      Counted<decltype(&::CreateFileW), kCreateFileW, Failure::kInvalidHandle>(),
      Counted<decltype(&::CreateFile2), kCreateFile2, Failure::kInvalidHandle>(),
      Counted<decltype(&::ReadFile), kReadFile>(),
      Counted<decltype(&::WriteFile), kWriteFile>(),
      Counted<decltype(&::SetFilePointerEx), kSetFilePointerEx>(),
      Counted<decltype(&::SetEndOfFile), kSetEndOfFile>(),
      Counted<decltype(&::SetFileInformationByHandle), kSetFileInformationByHandle>(),
      Counted<decltype(&::FlushFileBuffers), kFlushFileBuffers>(),
      Counted<decltype(&::MoveFileExW), kMoveFileExW>(),
      Counted<decltype(&::MoveFileWithProgressW), kMoveFileWithProgressW>(),
      Counted<decltype(&::ReplaceFileW), kReplaceFileW>(),
      Counted<decltype(&::DeleteFileW), kDeleteFileW>(),
      Counted<decltype(&::CreateHardLinkW), kCreateHardLinkW>(),
      Counted<decltype(&::FindFirstFileW), kFindFirstFileW, Failure::kInvalidHandle>(),
      Counted<decltype(&::FindFirstFileExW), kFindFirstFileExW, Failure::kInvalidHandle>(),
      Counted<decltype(&::FindNextFileW), kFindNextFileW>(),
      Counted<decltype(&::FindFirstStreamW), kFindFirstStreamW, Failure::kInvalidHandle>(),
      Counted<decltype(&::FindNextStreamW), kFindNextStreamW>(),
      Counted<decltype(&::GetFileAttributesW), kGetFileAttributesW, Failure::kInvalidAttributes>(),
      Counted<decltype(&::GetFileAttributesExW), kGetFileAttributesExW>(),
      Counted<decltype(&::SetFileAttributesW), kSetFileAttributesW>(),
      Counted<decltype(&::GetFileInformationByHandle), kGetFileInformationByHandle>(),
      Counted<decltype(&::GetFileInformationByHandleEx), kGetFileInformationByHandleEx>(),
      Counted<decltype(&::GetFileType), kGetFileType>(),
      Counted<decltype(&::GetFileSizeEx), kGetFileSizeEx>(),
      Counted<decltype(&::GetFinalPathNameByHandleW), kGetFinalPathNameByHandleW>(),
      Counted<decltype(&::DuplicateHandle), kDuplicateHandle>(),
      Counted<decltype(&::GetFileTime), kGetFileTime>(),
      Counted<decltype(&::SetFileTime), kSetFileTime>(),
      Counted<decltype(&::LockFileEx), kLockFileEx>(),
      Counted<decltype(&::DeviceIoControl), kDeviceIoControl>(),
      Counted<decltype(&::BackupRead), kBackupRead>(),
      Counted<decltype(&::BackupWrite), kBackupWrite>(),
      Counted<decltype(&::EncryptFileW), kEncryptFileW>(),
      Counted<decltype(&::FileEncryptionStatusW), kFileEncryptionStatusW>(),
      Counted<decltype(&::GetVolumeInformationByHandleW), kGetVolumeInformationByHandleW>(),
      Counted<decltype(&::GetSecurityInfo), kGetSecurityInfo, Failure::kErrorCode>(),
      Counted<decltype(&::SetSecurityInfo), kSetSecurityInfo, Failure::kErrorCode>(),
      Counted<decltype(&::GetNamedSecurityInfoW), kGetNamedSecurityInfoW, Failure::kErrorCode>(),
      Counted<decltype(&::SetNamedSecurityInfoW), kSetNamedSecurityInfoW, Failure::kErrorCode>(),
      {kCloseHandle, reinterpret_cast<ULONG_PTR>(&CountedCloseHandle),
       reinterpret_cast<ULONG_PTR*>(&real_close_handle)},
      {"Sleep", reinterpret_cast<ULONG_PTR>(&CountedSleep),
       reinterpret_cast<ULONG_PTR*>(&real_sleep)},
  };
  *count = sizeof imports / sizeof imports[0];
  return imports;
}

Import* Find(const char* name) {
  std::size_t count = 0;
  Import* const imports = Imports(&count);
  for (std::size_t i = 0; i < count; ++i) {
    if (std::strcmp(imports[i].name, name) == 0) return &imports[i];
  }
  return nullptr;
}

// GetProcAddress itself is not counted: it hands out the wrapper of a counted function.
decltype(&::GetProcAddress) real_get_proc_address = nullptr;

FARPROC WINAPI WrappingGetProcAddress(HMODULE module, LPCSTR name) {
  const FARPROC found = real_get_proc_address(module, name);
  if (found == nullptr || IS_INTRESOURCE(name)) return found;
  Import* const import = Find(name);
  if (import == nullptr) return found;
  if (*import->real == 0) {
    *import->real = reinterpret_cast<ULONG_PTR>(found);
    Report(import->name);
  }
  return reinterpret_cast<FARPROC>(import->wrapper);
}

// Points the import table entry `slot` at `wrapper`; false when its page cannot be written.
bool Patch(ULONG_PTR* slot, ULONG_PTR wrapper) {
  DWORD old_protection = 0;
  if (!::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old_protection)) return false;
  *slot = wrapper;
  ::VirtualProtect(slot, sizeof *slot, old_protection, &old_protection);
  return true;
}

// Leads every counted import of the program's own module to its wrapper.
bool Install() {
  auto* const base = reinterpret_cast<BYTE*>(::GetModuleHandleW(nullptr));
  const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return false;
  for (const auto* module =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       module->Name != 0; ++module) {
    const DWORD names_at =
        module->OriginalFirstThunk != 0 ? module->OriginalFirstThunk : module->FirstThunk;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + names_at);
    auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slot) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char* const name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
      auto* const address = reinterpret_cast<ULONG_PTR*>(&slot->u1.Function);
      if (std::strcmp(name, "GetProcAddress") == 0) {
        real_get_proc_address = reinterpret_cast<decltype(&::GetProcAddress)>(*address);
        if (!Patch(address, reinterpret_cast<ULONG_PTR>(&WrappingGetProcAddress))) return false;
        continue;
      }
      Import* const import = Find(name);
      if (import == nullptr) continue;
      *import->real = *address;
      if (std::strcmp(name, "DeleteFileW") == 0) {
        real_delete_file = reinterpret_cast<decltype(&::DeleteFileW)>(*address);
      }
      if (!Patch(address, import->wrapper)) return false;
      Report(name);
    }
  }
  return true;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  const std::wstring name = datafix::testing::FaultControlName(::GetCurrentProcessId());
  const HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
  if (mapping == nullptr) return FALSE;
  // The view stays for the life of the process; the mapping lives on through it.
  control = static_cast<FaultControl*>(
      ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(FaultControl)));
  ::CloseHandle(mapping);
  if (control == nullptr) return FALSE;
  control->installed = Install() ? 1 : 0;
  real_create_file = Hook<decltype(&::CreateFileW), kCreateFileW, Failure::kInvalidHandle>::real;
  // Through a function type of no parameters, which the compiler lets any be cast to and from.
  real_final_path =
      reinterpret_cast<decltype(&::GetFinalPathNameByHandleW)>(reinterpret_cast<void (*)()>(
          ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetFinalPathNameByHandleW")));
  return control->installed != 0;
}
