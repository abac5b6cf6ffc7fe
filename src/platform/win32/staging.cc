// Temporary ("staging") files: their names, creating them, and what becomes of those that a
// run left behind.

#include "platform/staging.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/content_hash.h"
#include "platform/platform.h"
#include "platform/policy.h"
#include "platform/random.h"
#include "platform/staging_name.h"
#include "platform/win32/internal.h"

namespace datafix::platform {

namespace {

// The directory part of `path` with its trailing separator, or nothing for a bare name.
std::string DirPrefix(const std::string& path) {
  const std::size_t end = path.find_last_of("\\/:");
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

// Whether anything is at `wide_path`: kUnknown when that cannot be told.
TargetState StateOf(const std::wstring& wide_path) {
  if (::GetFileAttributesW(wide_path.c_str()) != INVALID_FILE_ATTRIBUTES)
    return TargetState::kThere;
  const DWORD error = ::GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? TargetState::kMissing
                                                                        : TargetState::kUnknown;
}

// Carries out what DecideLeftover says of the temporary file `name` (described by `staging`) in
// `dir`, on a file system where a rename may lose its target if `may_lose_target`; false when
// it stays.
bool TidyStaging(const std::string& dir, const std::string& name, const StagingName& staging,
                 bool may_lose_target) {
  const std::optional<std::wstring> wide = detail::WidePath(dir + kPathSeparator + name);
  if (!wide) return false;
  LeftoverFacts facts;
  facts.name = staging;
  facts.may_lose_target_here = may_lose_target;
  // Opening it for deletion without sharing fails while the run that writes it still holds it
  // (until its batch is flushed), and while any other program has it open.
  // An earlier version's name, whose content may have to be read, is opened to be read too.
  const DWORD access = DELETE | FILE_READ_ATTRIBUTES | (staging.content ? GENERIC_READ : 0);
  File held = detail::Own(::CreateFileW(wide->c_str(), access, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!held.IsOpen()) {
    const DWORD error = ::GetLastError();
    facts.ours = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
    facts.in_use = true;
  } else if (!::GetFileInformationByHandle(detail::Handle(held), &info)) {
    facts.ours = facts.in_use = true;
  } else {
    // Directories and links named like ours are someone else's, and hold nothing of a target.
    facts.ours =
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  }
  std::optional<std::wstring> wide_target;
  if (NeedsTarget(facts)) {
    wide_target = detail::WidePath(dir + kPathSeparator + *staging.target);
    if (wide_target) facts.target = StateOf(*wide_target);
  }
  LeftoverFate fate = DecideLeftover(facts);
  if (fate == LeftoverFate::kRestoreIfWhole) {
    // An earlier version's file is made durable first, as it would have been before the rename.
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    fate = !HoldsContent(held, size, *staging.content) ? LeftoverFate::kRemove
           : ::FlushFileBuffers(detail::Handle(held))  ? LeftoverFate::kRestore
                                                       : LeftoverFate::kKeep;
  }
  if (fate == LeftoverFate::kRestore) {
    held.Close();
    // Without MOVEFILE_REPLACE_EXISTING, a file that appeared meanwhile stays: it is newer,
    // and this one goes.
    if (::MoveFileExW(wide->c_str(), wide_target->c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return false;
    held = detail::Own(::CreateFileW(wide->c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!held.IsOpen()) return false;
    fate = LeftoverFate::kRemove;
  }
  if (fate == LeftoverFate::kPass) return true;
  if (fate == LeftoverFate::kKeep) return false;
  // Removes the very file found abandoned, whatever took its name since.
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return ::SetFileInformationByHandle(detail::Handle(held), FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

}  // namespace

namespace detail {

File CreateStaging(const std::string& target, DWORD attributes, std::string* staging) {
  const std::string dir = DirPrefix(target);
  int waits = 0;
  const auto create = [&](const std::string& name, File* file) {
    const std::optional<std::wstring> wide = WidePath(dir + name);
    if (!wide) return Created::kFailed;
    // Delete sharing lets a failed replacement remove the file while the copy of its handle
    // that waits for the flush (AddToFlush) is still open. No other program may open it to
    // read: until the DACL of the file it replaces is on it, it may grant more than that one.
    // Delete access, asked for at its creation: through this handle it can be removed whatever
    // security it is given afterwards.
    constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
    *file = Own(::CreateFileW(wide->c_str(), kAccess | WRITE_DAC, FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, attributes, nullptr));
    if (!file->IsOpen() && ::GetLastError() == ERROR_ACCESS_DENIED) {
      *file = Own(::CreateFileW(wide->c_str(), kAccess, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                attributes, nullptr));
    }
    if (file->IsOpen()) return Created::kDone;
    // A folder where the file may not be created refuses with ERROR_ACCESS_DENIED, which no
    // wait changes.
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_EXISTS || PauseForHeldFile(target, error, false, &waits)
               ? Created::kTryAgain
               : Created::kFailed;
  };
  std::string name;
  File file = CreateStagingFile(target.substr(dir.size()), create, &name);
  if (file.IsOpen()) *staging = dir + name;
  return file;
}

std::uint64_t RandomSeed() {
  // Creating each file exclusively settles a clash; the pauses only need to differ from
  // another process's.
  return (std::uint64_t{::GetCurrentProcessId()} << 32) ^ ::GetTickCount64();
}

}  // namespace detail

std::vector<std::string> SettleLeftovers(const std::string& dir) {
  std::vector<std::string> waiting;
  const std::optional<std::wstring> wide_dir = detail::WidePath(dir);
  const std::optional<std::wstring> query = detail::WidePath(dir + kPathSeparator + ".datafix-*");
  if (!wide_dir || !query) return waiting;
  // Not through a link that another user planted.
  File link;
  BY_HANDLE_FILE_INFORMATION info;
  const File opened = detail::OpenDirectory(*wide_dir, &info, &link);
  if (!opened.IsOpen() || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return waiting;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(query->c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return waiting;
  const std::unique_ptr<void, decltype(&::FindClose)> closer(search, ::FindClose);
  std::optional<bool> may_lose_target;
  do {
    // Directories and links named like ours are someone else's.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      continue;
    }
    const std::optional<std::string> name = detail::Narrow(found.cFileName);
    if (!name) continue;
    const std::optional<StagingName> staging = ParseStagingName(*name);
    if (!staging) continue;
    if (!may_lose_target) {
      may_lose_target = detail::FileSystemOf(detail::Handle(opened)).rename_may_lose_target;
    }
    // What stays may be the only copy of its target's content.
    if (!TidyStaging(dir, *name, *staging, *may_lose_target) && staging->target) {
      waiting.push_back(*staging->target);
    }
  } while (::FindNextFileW(search, &found));
  return waiting;
}

}  // namespace datafix::platform
