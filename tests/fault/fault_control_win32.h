#ifndef DATAFIX_TESTS_FAULT_FAULT_CONTROL_WIN32_H_
#define DATAFIX_TESTS_FAULT_FAULT_CONTROL_WIN32_H_

#include <windows.h>

#include <cstdint>
#include <string>

// What the test and the fault library loaded into datafix.exe tell each other: a block of
// memory shared through a named file mapping that the test creates before the library is
// loaded, named after the process the library is loaded into, so that the tool itself
// reads nothing new (no environment, no file).
namespace datafix::testing {

// What the library does at the chosen call.
enum class FaultAction : std::uint32_t {
  // The process ends at once (TerminateProcess on itself), before the call is made.
  kKillBefore,
  // The call is made, and then the process ends at once.
  kKillAfter,
  // The call is not made and fails with `error`; a CloseHandle still closes, as Windows
  // closes a handle whose close reports an error.
  kFail,
  // The call and the next `repeat` - 1 calls of the same function fail with `error`, as when
  // another program holds a file for a moment; the calls after them go through.
  kRefuse,
};

// What the library does to one file, chosen by name, as another program would do it.
enum class Watch : std::uint32_t {
  kNone,
  // At the first open of the file for writing that is refused (another program holds it
  // without letting writers in), the program waits, before the refusal reaches it, until the
  // test has done what that other program does meanwhile and set `resumed`.
  kWaitAtRefusedWrite,
  // At the first WriteFile on the file, before the write is made, the file is renamed to its
  // name with ".bak" added (the program's handle follows it there) and a new file holding
  // `new_content` takes its name; the write then goes on.
  kRenameAwayAtWrite,
};

// The exit status of a process that the library ended: none that the tool gives.
constexpr UINT kKilledExitCode = 0xDEAD;

// The most imports the library reports by name.
constexpr std::size_t kMaxReportedImports = 64;

struct FaultControl {
  // Set by the test. Which counted call goes wrong, from 1; none when 0.
  std::int64_t at;
  FaultAction action;
  // The Win32 error of a failed call.
  std::uint32_t error;
  // How many calls kRefuse refuses.
  std::uint32_t repeat;
  // Nonzero: a pause (Sleep) returns at once, and is only counted.
  std::uint32_t instant_pauses;
  // Nonzero: every CreateFileW that would create a file fails with ERROR_ACCESS_DENIED, as in
  // a folder where no file may be created.
  std::uint32_t deny_creation;
  // Nonzero: the program's volumes say they are FAT32 (GetVolumeInformationByHandleW), and a
  // MoveFileExW that replaces a file removes that file first and counts the moment after that
  // as a call of its own, as FAT replaces, so that a run ended there leaves the name empty.
  // Files then have no change time of their own, as on FAT: it reads as the last-write time.
  std::uint32_t play_fat;
  // Nonzero: the program may read auditing entries, as one with SeSecurityPrivilege enabled,
  // and finds none (an open for ACCESS_SYSTEM_SECURITY goes through without that right, and
  // GetSecurityInfo of the SACL alone gives an empty one), so that its unit files are replaced
  // rather than written in place.
  std::uint32_t audit_readable;
  // Nonzero: as a scanner or a sync client does, every new file of the program is opened with
  // the sharing `hold_share` and held for `hold_ms` milliseconds, under each of its names: a
  // file about to be renamed (a temporary file, once the program let go of it) just before the
  // rename, and the name a file was renamed to as soon as it is there. Many are held at once.
  std::uint32_t hold_ms;
  std::uint32_t hold_share;
  // Nonzero: as a scanner or a sync client that reacts to each file the program has just
  // closed, every unit file (one in a folder named "Units") is opened with the sharing
  // `read_hold_share` the moment the program closes a handle that it read the file through and
  // never wrote through, and held for `read_hold_ms` milliseconds, once; the one whose bare name
  // is `read_held_for_good` (letter case ignored) is never let go while the program runs.
  std::uint32_t read_hold_ms;
  std::uint32_t read_hold_share;
  wchar_t read_held_for_good[64];

  // Set by the test. The watched file, by the last part of its name (matched without case).
  Watch watch;
  wchar_t watched[64];
  // kRenameAwayAtWrite: the bytes of the file that takes the watched file's name.
  char new_content[256];
  std::uint32_t new_content_size;
  // kWaitAtRefusedWrite: nonzero once the test is done and the program may go on.
  std::uint32_t resumed;

  // Set by the library. Nonzero once the program's import table leads to its wrappers.
  std::uint32_t installed;
  // How many of its imports it counts, and their names, separated by spaces.
  std::uint32_t import_count;
  char imports[kMaxReportedImports * 32];
  // The counted calls made so far.
  std::int64_t calls;
  // Nonzero once call `at` came, before anything was done to it, and the name of its function.
  std::uint32_t reached;
  char reached_function[64];
  // The file or folder that call was on, where it named one (a path, a listing's pattern, or
  // what a handle was opened on), in UTF-8; empty otherwise. Nonzero `reached_written`: the
  // call was on a handle that the program had written through.
  char reached_file[1024];
  std::uint32_t reached_written;
  // Nonzero: that file is one the program had written through any handle before the call (a
  // file written in place, opened again to be read back, say).
  std::uint32_t reached_file_written;
  // The pauses the program made, and the milliseconds they asked for.
  std::int64_t pauses;
  std::int64_t paused_ms;
  // The creations that deny_creation refused.
  std::int64_t denied_creations;
  // The holds that hold_ms and read_hold_ms made.
  std::int64_t holds;
  // The program's opens of a file for writing that a sharing violation refused.
  std::int64_t refused_write_opens;
  // The ReadFile calls that went through on the watched file, so far.
  std::int64_t watched_reads;
  // kWaitAtRefusedWrite: nonzero once the program's open for writing was refused and held back,
  // and the ReadFile calls on the file made before that refusal.
  std::uint32_t watched_refused;
  std::int64_t watched_reads_at_refusal;
  // kRenameAwayAtWrite: nonzero once the file was renamed away and the new one written and
  // closed; the WriteFile calls that then went through on the handle renamed away with it.
  std::uint32_t renamed_away;
  std::int64_t writes_after_rename;
};

// The name of the mapping that holds the FaultControl of the process `process_id`.
inline std::wstring FaultControlName(DWORD process_id) {
  return L"datafix-fault-control-" + std::to_wstring(process_id);
}

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_FAULT_FAULT_CONTROL_WIN32_H_
