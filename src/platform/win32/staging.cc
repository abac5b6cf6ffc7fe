// Temporary ("staging") files: their names, creating them, and what becomes of those that a
// run left behind.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/staging_name.h"
#include "platform/win32/internal.h"

namespace datafix::platform {

namespace {

// The directory part of `path` with its trailing separator, or nothing for a bare name.
std::string DirPrefix(const std::string& path) {
  const std::size_t end = path.find_last_of("\\/:");
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

// Removes the staging file `name` (described by `staging`) from `dir`, or moves it into its
// target's place where it holds the only copy of the target's content, if nobody is still at
// work on it; false when it stays. `may_lose_target`: the folder's file system may lose a
// target in a replacing rename, which only an earlier version's file needs told.
bool TidyStaging(const std::string& dir, const std::string& name, const StagingName& staging,
                 bool may_lose_target) {
  const std::optional<std::wstring> wide = detail::WidePath(dir + kPathSeparator + name);
  if (!wide) return false;
  // Opening it for deletion without sharing fails while the run that writes it still holds it
  // (until its batch is flushed), and while any other program has it open.
  // An earlier version's name, whose content may have to be read, is opened to be read too.
  const DWORD access = DELETE | FILE_READ_ATTRIBUTES | (staging.content ? GENERIC_READ : 0);
  File held = detail::Own(::CreateFileW(wide->c_str(), access, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!held.IsOpen()) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(detail::Handle(held), &info)) return false;
  // Directories and links named like ours are someone else's, and hold nothing of a target.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return true;
  }
  // A run marks a file complete only just before a rename that may lose its target on the
  // file system it writes on (FAT, exFAT; for the Linux build also NTFS through ntfs-3g):
  // beside a missing target such a file is evidence that the rename lost it rather than that
  // it was removed on purpose, whatever volume the folder is on now, and it takes the target's
  // place. An earlier version of the Linux build named every file for its content, on any
  // file system: such a file is that evidence only where a rename may lose its target here,
  // and only when every byte is there. Removed, either could be the last copy. A target that
  // is there holds its whole old or its whole new content.
  if (staging.target && (staging.complete || (staging.content && may_lose_target))) {
    const std::optional<std::wstring> wide_target =
        detail::WidePath(dir + kPathSeparator + *staging.target);
    if (!wide_target) return false;
    if (::GetFileAttributesW(wide_target->c_str()) == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;
      const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
      const bool complete =
          staging.complete || (detail::HoldsContent(held, size, *staging.content) &&
                               ::FlushFileBuffers(detail::Handle(held)));
      if (complete) {
        held.Close();
        // Without MOVEFILE_REPLACE_EXISTING, a file that appeared meanwhile stays.
        if (::MoveFileExW(wide->c_str(), wide_target->c_str(), MOVEFILE_WRITE_THROUGH)) {
          return true;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS && ::GetLastError() != ERROR_FILE_EXISTS) {
          return false;
        }
        // The newer file that took the name stays; this one goes.
        held = detail::Own(::CreateFileW(wide->c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!held.IsOpen()) return false;
      }
    }
  }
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
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = dir + MakeStagingName(target.substr(dir.size()), RandomBits());
    const std::optional<std::wstring> wide = WidePath(name);
    if (!wide) return File();
    // Delete sharing lets a failed replacement remove the file while the copy of its handle
    // that waits for the flush (AddToFlush) is still open. No other program may open it to
    // read: until the DACL of the file it replaces is on it, it may grant more than that one.
    // Delete access, asked for at its creation: through this handle it can be removed whatever
    // security it is given afterwards.
    constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
    File file = Own(::CreateFileW(wide->c_str(), kAccess | WRITE_DAC, FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, attributes, nullptr));
    if (!file.IsOpen() && ::GetLastError() == ERROR_ACCESS_DENIED) {
      file = Own(::CreateFileW(wide->c_str(), kAccess, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               attributes, nullptr));
    }
    if (file.IsOpen()) {
      *staging = std::move(name);
      return file;
    }
    // A folder where the file may not be created refuses with ERROR_ACCESS_DENIED, which no
    // wait changes.
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && !PauseForHeldFile(target, error, false, &waits)) {
      return File();
    }
  }
  return File();
}

std::uint32_t RandomBits() {
  static std::uint64_t state = (std::uint64_t{::GetCurrentProcessId()} << 32) ^ ::GetTickCount64();
  state = state * 6364136223846793005u + 1442695040888963407u;
  return static_cast<std::uint32_t>(state >> 32);
}

}  // namespace detail

std::vector<std::string> RemoveAbandonedStaging(const std::string& dir) {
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
