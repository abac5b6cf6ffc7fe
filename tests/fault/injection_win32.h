#ifndef DATAFIX_TESTS_FAULT_INJECTION_WIN32_H_
#define DATAFIX_TESTS_FAULT_INJECTION_WIN32_H_

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "fault/fault_control_win32.h"
#include "support/process.h"

// Runs a program with the fault library (fault_library_win32.cc) loaded into it before its
// first instruction, so that one of its file-system calls goes wrong.
namespace datafix::testing {

// Which call goes wrong, and how.
struct FaultPlan {
  // The counted call, from 1; none when 0.
  std::int64_t at = 0;
  FaultAction action = FaultAction::kKillBefore;
  // The Win32 error of a failed call.
  DWORD error = 0;
  // How many calls of its function kRefuse refuses, from call `at` on.
  std::uint32_t repeat = 1;
  // Whether the program's pauses return at once.
  bool instant_pauses = false;
  // Whether every creation of a file is refused, as in a folder where none may be created.
  bool deny_creation = false;
  // Whether the volumes play FAT32, whose rename over a file is a removal and a rename.
  bool play_fat = false;
  // Whether the program may read auditing entries and finds none (FaultControl::audit_readable).
  bool audit_readable = false;
  // Whether every new file is held as a scanner holds it (FaultControl::hold_ms), for how long
  // and with which sharing.
  DWORD hold_ms = 0;
  DWORD hold_share = 0;
  // Whether every unit file is held from the moment the program closes its read
  // (FaultControl::read_hold_ms), for how long and with which sharing, and the bare name of the
  // one held for good, if any.
  DWORD read_hold_ms = 0;
  DWORD read_hold_share = 0;
  std::wstring read_held_for_good{};
  // What is done to one file, by the last part of its name, as another program would do it
  // (FaultControl::watch), and the content of the file that kRenameAwayAtWrite puts in its place.
  Watch watch = Watch::kNone;
  std::wstring watched = {};
  std::string new_content = {};
  // Watch::kWaitAtRefusedWrite: what the other program does while the tool waits at its refused
  // open, called on a thread of its own; the tool goes on once it returns.
  std::function<void()> at_refusal = {};
};

// What a run under the fault library did.
struct FaultyRun {
  ProgramRun run;
  // Whether the library was at work: the program's import table led to its wrappers.
  bool installed = false;
  // The counted calls that the program made, up to the chosen one where it was ended there.
  std::int64_t calls = 0;
  // Whether the chosen call came, and its function.
  bool reached = false;
  std::string reached_function;
  // The file or folder it was on, where it named one, and whether the program had written
  // through the handle it was on (FaultControl::reached_file, reached_written).
  std::string reached_file;
  bool reached_written = false;
  // The file had been written through some handle before the call (reached_file_written).
  bool reached_file_written = false;
  // The functions counted, by name, separated by spaces.
  std::string imports;
  int import_count = 0;
  // The pauses the program made, and the milliseconds they asked for.
  std::int64_t pauses = 0;
  std::int64_t paused_ms = 0;
  // The creations that `deny_creation` refused.
  std::int64_t denied_creations = 0;
  // The holds that `hold_ms` and `read_hold_ms` made.
  std::int64_t holds = 0;
  // The program's opens of a file for writing that a sharing violation refused.
  std::int64_t refused_write_opens = 0;
  // What `watch` saw and did (FaultControl::watched_reads and after).
  std::int64_t watched_reads = 0;
  bool watched_refused = false;
  std::int64_t watched_reads_at_refusal = 0;
  bool at_refusal_called = false;
  bool renamed_away = false;
  std::int64_t writes_after_rename = 0;
};

// Runs `executable` as RunProgram does, with the fault library loaded into it and `plan` to
// follow.
FaultyRun RunWithFault(const std::filesystem::path& executable, const std::filesystem::path& cwd,
                       const FaultPlan& plan);

}  // namespace datafix::testing

#endif  // DATAFIX_TESTS_FAULT_INJECTION_WIN32_H_
