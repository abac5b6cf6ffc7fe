// The Windows side, through the wide-character (UTF-16) API only: a path is UTF-8 inside
// the program and is converted at each call, so a directory whose name is not in the
// system's ANSI code page (Cyrillic on an English Windows) works all the same. File
// content is never converted.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <memory>

#include "platform/platform.h"

namespace datafix::platform {

const char kPathSeparator[] = "\\";

namespace {

// The temporary file's name starts with a dot and ends in ".tmp", so its 8.3 alias
// (DATAFI~1.TMP and the like) cannot match "*.ini" either.
constexpr char kStagingPrefix[] = ".datafix-";
constexpr char kStagingSuffix[] = ".tmp";

// What a replaced file keeps of its attributes. Read-only files are never replaced, the
// archive attribute is set on every file written (backups go by it), and the rest
// (compressed, encrypted, sparse...) is not set through attributes.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Larger than any path Windows accepts, even with the "\\?\" prefix.
constexpr std::size_t kMaxWidePath = 32768;

// ReadFile and WriteFile count in DWORDs; smaller pieces keep every call well inside.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

HANDLE Handle(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

File Own(HANDLE handle) { return File(reinterpret_cast<std::intptr_t>(handle)); }

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

// `text` as UTF-16; nothing when it is not valid UTF-8.
std::optional<std::wstring> Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  // UTF-8 takes at most three bytes for each UTF-16 unit.
  if (text.size() > 3 * kMaxWidePath) return std::nullopt;
  const int size = static_cast<int>(text.size());
  const int length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
  return wide;
}

// `wide` as UTF-8; nothing when it holds half of a surrogate pair, which NTFS allows in a
// name but no UTF-8 path could give back.
std::optional<std::string> Narrow(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size,
                                           nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, text.data(), length,
                        nullptr, nullptr);
  return text;
}

// `path` as the wide-character API takes it. A path too long for the classic MAX_PATH
// limit is made absolute and given the "\\?\" prefix, which lifts the limit on every
// Windows; the prefix also turns off the parsing that treats "a\\b" as "a\b", hence the
// normalisation first.
std::optional<std::wstring> WidePath(const std::string& path) {
  std::optional<std::wstring> wide = Widen(path);
  if (!wide || wide->size() < MAX_PATH - 12 || StartsWith(*wide, L"\\\\?\\")) return wide;
  const DWORD needed = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return std::nullopt;
  full.resize(length);
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Whether `name` matches `pattern` ("*" any run, "?" any one character), letter case
// ignored as the file system ignores it.
bool MatchesPattern(const std::wstring& pattern, const wchar_t* name) {
  const auto same = [](wchar_t a, wchar_t b) {
    return ::CompareStringOrdinal(&a, 1, &b, 1, TRUE) == CSTR_EQUAL;
  };
  std::size_t p = 0;
  std::size_t star = std::wstring::npos;
  const wchar_t* resume = nullptr;
  while (*name != L'\0') {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = name;
    } else if (p < pattern.size() && (pattern[p] == L'?' || same(pattern[p], *name))) {
      ++p;
      ++name;
    } else if (star != std::wstring::npos) {
      p = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// Fills `info` when `file` is a file on a disk: not a directory, console, pipe or device.
bool IsRegularDiskFile(const File& file, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileType(Handle(file)) == FILE_TYPE_DISK &&
         ::GetFileInformationByHandle(Handle(file), info) &&
         (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Opens the file at `wide_path` (reparse points followed) if it is a regular disk file.
File OpenRegular(const std::wstring& wide_path, DWORD access, DWORD share, DWORD flags,
                 BY_HANDLE_FILE_INFORMATION* info) {
  File file =
      Own(::CreateFileW(wide_path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file.IsOpen() || !IsRegularDiskFile(file, info)) return File();
  return file;
}

FileStamp StampFrom(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stamp.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  stamp.modified =
      static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime);
  // No change time here: Windows changes the last-write time with the content.
  return stamp;
}

// Whether the file at `wide_path` is still what `read_as` says.
bool StillAsRead(const std::wstring& wide_path, const FileStamp& read_as) {
  BY_HANDLE_FILE_INFORMATION info;
  const File file = OpenRegular(wide_path, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, &info);
  if (file.IsOpen()) return StampFrom(info) == read_as;
  const DWORD error = ::GetLastError();
  return !read_as.exists && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
}

// The directory part of `path` with its trailing separator, or nothing for a bare name.
std::string DirPrefix(const std::string& path) {
  const std::size_t end = path.find_last_of("\\/:");
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

// Creates a temporary file beside `target` with `attributes`; fills `staging` with its name.
File CreateStaging(const std::string& target, DWORD attributes, std::string* staging) {
  static const char kHex[] = "0123456789abcdef";
  std::uint64_t seed = (std::uint64_t{::GetCurrentProcessId()} << 32) ^ ::GetTickCount64();
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    std::string name = DirPrefix(target) + kStagingPrefix;
    for (int shift = 60; shift >= 32; shift -= 4) name += kHex[(seed >> shift) & 0xF];
    name += kStagingSuffix;
    const std::optional<std::wstring> wide = WidePath(name);
    if (!wide) return File();
    // Delete sharing lets a failed replacement remove the file while the copy of its handle
    // that waits for the flush (AddToFlush) is still open.
    File file = Own(::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, attributes, nullptr));
    if (file.IsOpen()) {
      *staging = std::move(name);
      return file;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return File();
  }
  return File();
}

// Writes `size` bytes from `data` at `offset`, leaving the file pointer after them; false on
// any error.
bool WriteAt(HANDLE handle, const char* data, std::size_t size, LONGLONG offset) {
  LARGE_INTEGER position;
  position.QuadPart = offset;
  if (!::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) return false;
  while (size > 0) {
    DWORD count = 0;
    const DWORD piece = static_cast<DWORD>(std::min(size, kMaxPiece));
    if (!::WriteFile(handle, data, piece, &count, nullptr) || count == 0) return false;
    data += count;
    size -= count;
  }
  return true;
}

}  // namespace

std::string ProgramDir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A name that filled the whole buffer may have been cut short: ask again with more room.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= kMaxWidePath) return {};
    path.resize(path.size() * 2);
  }
  // WidePath adds the prefix back where a path needs it.
  if (StartsWith(path, L"\\\\?\\UNC\\")) {
    path.replace(0, 8, L"\\\\");
  } else if (StartsWith(path, L"\\\\?\\")) {
    path.erase(0, 4);
  }
  const bool drive = path.size() >= 3 && path[1] == L':' && path[2] == L'\\';
  const bool share = StartsWith(path, L"\\\\");
  const std::size_t separator = path.rfind(L'\\');
  if ((!drive && !share) || separator == std::wstring::npos) return {};
  // A drive root keeps its separator: "C:" alone means the current directory on drive C.
  path.resize(separator == 2 && drive ? 3 : separator);
  return Narrow(path).value_or(std::string());
}

Listing ListFiles(const std::string& dir, const std::string& pattern) {
  Listing listing;
  const std::optional<std::wstring> wide_pattern = Widen(pattern);
  const std::optional<std::wstring> query = WidePath(dir + kPathSeparator + pattern);
  if (!wide_pattern || !query) {
    listing.complete = false;
    return listing;
  }
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(query->c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // No match, or nothing to list: no such directory, or something else where it should be.
    // Only a directory that is there and could not be read leaves files out.
    const DWORD error = ::GetLastError();
    const std::optional<std::wstring> wide_dir = WidePath(dir);
    const DWORD attributes =
        wide_dir ? ::GetFileAttributesW(wide_dir->c_str()) : INVALID_FILE_ATTRIBUTES;
    listing.complete =
        error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES ||
        (attributes == INVALID_FILE_ATTRIBUTES ? !Exists(dir)
                                               : (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0);
    return listing;
  }
  const std::unique_ptr<void, decltype(&::FindClose)> closer(search, ::FindClose);
  constexpr DWORD kSkipped =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  do {
    if ((found.dwFileAttributes & kSkipped) != 0) continue;
    // The file system matches the pattern against 8.3 aliases too, so "*.ini" also finds
    // "a.inix" through its alias "A~1.INI"; only the name a user sees counts.
    if (!MatchesPattern(*wide_pattern, found.cFileName)) continue;
    if (std::optional<std::string> name = Narrow(found.cFileName)) {
      listing.names.push_back(*name);
    } else {
      // A name no path of ours can reach: a file the pass cannot correct.
      listing.complete = false;
    }
  } while (::FindNextFileW(search, &found));
  // FindNextFileW fails at the end and on an error alike; only the error code tells.
  if (::GetLastError() != ERROR_NO_MORE_FILES) listing.complete = false;
  return listing;
}

std::optional<std::string> VirtualStoreDir(const std::string&) { return std::nullopt; }

void RemoveAbandonedStaging(const std::string&) {
  // Nothing is removed here. When ReplaceFileW has taken the old file away and the temporary
  // file cannot be moved in, the temporary file is kept as the only copy of the content
  // (CommitReplacement): from its name alone a later run cannot tell it from one that a
  // killed run left, and removing it would lose the file.
}

bool Exists(const std::string& path) {
  const std::optional<std::wstring> wide = WidePath(path);
  if (!wide) return false;
  if (::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // A file that is there but cannot be asked about (sharing, access) still counts: the
  // caller must not take it for a missing one.
  const DWORD error = ::GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

std::optional<FileStamp> RegularFileStamp(const std::string& path) {
  const std::optional<std::wstring> wide = WidePath(path);
  if (!wide) return std::nullopt;
  // Opening for attributes alone reads nothing and stands in no other program's way; it
  // follows a symbolic link to its file.
  BY_HANDLE_FILE_INFORMATION info;
  const File file = OpenRegular(*wide, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, &info);
  if (file.IsOpen()) return StampFrom(info);
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return FileStamp();
  return std::nullopt;
}

bool File::Close() {
  if (!IsOpen()) return true;
  const BOOL closed = ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
  return closed != 0;
}

File OpenForReading(const std::string& path) {
  const std::optional<std::wstring> wide = WidePath(path);
  if (!wide) return File();
  BY_HANDLE_FILE_INFORMATION info;
  return OpenRegular(*wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     FILE_FLAG_SEQUENTIAL_SCAN, &info);
}

bool StampOf(const File& file, FileStamp* stamp) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(Handle(file), &info)) return false;
  *stamp = StampFrom(info);
  return true;
}

std::int64_t ReadSome(const File& file, char* buffer, std::size_t size) {
  DWORD count = 0;
  const DWORD piece = static_cast<DWORD>(std::min(size, kMaxPiece));
  if (!::ReadFile(Handle(file), buffer, piece, &count, nullptr)) return -1;
  return count;
}

bool WriteAll(const File& file, const std::string& text) {
  LARGE_INTEGER start;
  return ::SetFilePointerEx(Handle(file), LARGE_INTEGER{}, &start, FILE_CURRENT) &&
         WriteAt(Handle(file), text.data(), text.size(), start.QuadPart);
}

void AdviseLargeBuffer(char*, std::size_t) {
  // Large pages on Windows need a privilege that ordinary users lack; the hint is dropped.
}

Replacement::~Replacement() {
  if (staging.empty()) return;
  file.Close();
  if (const std::optional<std::wstring> wide = WidePath(staging)) ::DeleteFileW(wide->c_str());
}

bool BeginReplacement(const std::string& path, std::uint64_t size,
                      const std::optional<FileStamp>& read_as, Replacement* replacement) {
  const std::optional<std::wstring> wide = WidePath(path);
  if (!wide) return false;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  const DWORD own_attributes = ::GetFileAttributesW(wide->c_str());
  const bool exists = own_attributes != INVALID_FILE_ATTRIBUTES;
  if (!exists && ::GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  // A file that came or went since the read is another program's now.
  if (read_as && read_as->exists != exists) return false;
  replacement->read_as = read_as;
  if (exists) {
    // Opening for writing is the check: it fails for a file another program holds open
    // without letting writers in, and for one this user may not write. It must come first,
    // since a replacement goes through even where a write would be refused. The read-only
    // attribute is checked as well: Windows refuses the open, but Wine run as root does not.
    BY_HANDLE_FILE_INFORMATION info;
    File existing =
        OpenRegular(*wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, 0, &info);
    if (!existing.IsOpen() || (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ||
        (read_as && StampFrom(info) != *read_as)) {
      return false;
    }
    // A replacement would give one name new content and leave the others the old one, or
    // put a plain file in a symbolic link's place. Writing in place keeps every name on one
    // content and a link a link, at the price of atomicity: so only for a text of the same
    // length, where every state on the way is, byte by byte, its old or its new content.
    if (info.nNumberOfLinks > 1 || (own_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      if (StampFrom(info).size != size) return false;
      replacement->file = std::move(existing);
      replacement->target = path;
      return true;
    }
    attributes = (info.dwFileAttributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
  }
  // The temporary file carries the attributes itself: the documentation of ReplaceFileW
  // does not promise to merge them, and Wine's does not.
  std::string staging;
  File file = CreateStaging(path, attributes, &staging);
  if (!file.IsOpen()) return false;
  replacement->file = std::move(file);
  replacement->staging = std::move(staging);
  replacement->target = path;
  return true;
}

bool EndReplacementWrite(Replacement* replacement) {
  // In place, the new content may be shorter than the old.
  if (replacement->staging.empty() && !::SetEndOfFile(Handle(replacement->file))) return false;
  return replacement->file.Close();
}

bool CommitReplacement(Replacement* replacement) {
  // Written in place, the file already holds its new content.
  if (replacement->staging.empty()) return true;
  const std::optional<std::wstring> target = WidePath(replacement->target);
  const std::optional<std::wstring> staging = WidePath(replacement->staging);
  if (!target || !staging) return false;
  const std::optional<FileStamp>& read_as = replacement->read_as;
  if (read_as && !StillAsRead(*target, *read_as)) return false;
  if (!Exists(replacement->target)) {
    // A new file. Without MOVEFILE_REPLACE_EXISTING a file that another program created
    // meanwhile is not overwritten.
    if (!::MoveFileExW(staging->c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH)) return false;
    replacement->staging.clear();
    return true;
  }
  // ReplaceFileW keeps the replaced file's access rights, creation time and 8.3 alias,
  // which a rename would lose.
  if (!::ReplaceFileW(target->c_str(), staging->c_str(), nullptr, 0, nullptr, nullptr)) {
    // Most failures leave both files under their own names. These two, by the documentation,
    // leave the original no longer under its name, and Wine removes the original before it
    // moves the new file in: then the temporary file holds the only copy of the content, so
    // it is moved in or, failing that, kept.
    const DWORD error = ::GetLastError();
    if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT && error != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 &&
        Exists(replacement->target)) {
      return false;
    }
    if (!::MoveFileExW(staging->c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH)) {
      replacement->staging.clear();
      return false;
    }
  }
  replacement->staging.clear();
  return true;
}

bool AddToFlush(const File& file, FlushSet* set) {
  // Windows flushes one file at a time, so every file is kept, through a handle of its own:
  // the file itself is closed before the flush.
  HANDLE copy = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  if (!::DuplicateHandle(process, Handle(file), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return false;
  }
  set->kept.push_back(Own(copy));
  ++set->count;
  return true;
}

bool FlushAll(FlushSet* set) {
  bool flushed = true;
  for (const File& file : set->kept) {
    if (!::FlushFileBuffers(Handle(file))) flushed = false;
  }
  // Closed here, before any commit: ReplaceFileW refuses a file that is still open.
  set->kept.clear();
  set->file_systems.clear();
  set->count = 0;
  return flushed;
}

}  // namespace datafix::platform
