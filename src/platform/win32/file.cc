// An open file: opening one for reading, reading, writing and its stamp. File content is
// never converted.

#include <windows.h>

#include <algorithm>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace datafix::platform {

namespace {

// ReadFile and WriteFile count in DWORDs; smaller pieces keep every call well inside.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

}  // namespace

namespace detail {

FileStamp StampFrom(const File& file, const BY_HANDLE_FILE_INFORMATION& info) {
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  stamp.modified =
      static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime);
  // The change time moves with the file's security, attributes and owner too, which the
  // last-write time does not: a rename would put back what was copied at the read.
  FILE_BASIC_INFO basic;
  if (::GetFileInformationByHandleEx(Handle(file), FileBasicInfo, &basic, sizeof basic)) {
    stamp.changed = basic.ChangeTime.QuadPart;
  }
  return stamp;
}

bool WriteAt(HANDLE handle, const char* data, std::size_t size, LONGLONG offset) {
  LARGE_INTEGER position;
  position.QuadPart = offset;
  if (!::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) return false;
  // A range that another program locked refuses the write for as long as it holds the lock.
  const std::string held_file =
      "handle " + std::to_string(reinterpret_cast<std::uintptr_t>(handle));
  int waits = 0;
  while (size > 0) {
    DWORD count = 0;
    const DWORD piece = static_cast<DWORD>(std::min(size, kMaxPiece));
    if (!::WriteFile(handle, data, piece, &count, nullptr)) {
      if (PauseForHeldFile(held_file, ::GetLastError(), false, &waits)) continue;
      return false;
    }
    if (count == 0) return false;
    data += count;
    size -= count;
  }
  return true;
}

}  // namespace detail

bool File::Close() {
  if (!IsOpen()) return true;
  const BOOL closed = ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
  return closed != 0;
}

File OpenForReading(const std::string& path) {
  const std::optional<std::wstring> wide = detail::WidePath(path);
  if (!wide) return File();
  BY_HANDLE_FILE_INFORMATION info;
  // A program that holds the file without letting others read refuses the open with a sharing
  // violation; ERROR_ACCESS_DENIED is the file's own security, which no wait changes.
  for (int waits = 0;;) {
    File file = detail::OpenRegular(*wide, GENERIC_READ, detail::kShareAll,
                                    FILE_FLAG_SEQUENTIAL_SCAN, &info);
    if (file.IsOpen() || !detail::PauseForHeldFile(path, ::GetLastError(), false, &waits)) {
      return file;
    }
  }
}

bool StampOf(const File& file, FileStamp* stamp) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(detail::Handle(file), &info)) return false;
  *stamp = detail::StampFrom(file, info);
  stamp->coarse =
      detail::FileSystemOfVolume(detail::Handle(file), info.dwVolumeSerialNumber).coarse_times;
  return true;
}

std::int64_t ReadSome(const File& file, char* buffer, std::size_t size) {
  DWORD count = 0;
  const DWORD piece = static_cast<DWORD>(std::min(size, kMaxPiece));
  if (!::ReadFile(detail::Handle(file), buffer, piece, &count, nullptr)) return -1;
  return count;
}

bool WriteAll(const File& file, const std::string& text) {
  LARGE_INTEGER start;
  return ::SetFilePointerEx(detail::Handle(file), LARGE_INTEGER{}, &start, FILE_CURRENT) &&
         detail::WriteAt(detail::Handle(file), text.data(), text.size(), start.QuadPart);
}

bool WriteAt(const File& file, std::uint64_t offset, const char* data, std::size_t size) {
  return detail::WriteAt(detail::Handle(file), data, size, static_cast<LONGLONG>(offset));
}

std::optional<std::uint64_t> SizeOf(const File& file) {
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandleEx(detail::Handle(file), FileStandardInfo, &standard,
                                      sizeof standard)) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
}

void AdviseLargeBuffer(char*, std::size_t) {
  // Large pages on Windows need a privilege that ordinary users lack; the hint is dropped.
}

}  // namespace datafix::platform
