// The Windows side, through the wide-character (UTF-16) API only: a path is UTF-8 inside
// the program and is converted at each call, so a directory whose name is not in the
// system's ANSI code page (Cyrillic on an English Windows) works all the same. File
// content is never converted.
#include <windows.h>
// After windows.h, whose types they use.
#include <aclapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "platform/virtual_store_win32.h"

namespace datafix::platform {

const char kPathSeparator[] = "\\";

namespace {

// A temporary ("staging") file is named after its target: ".datafix-<target>-<random>.tmp"
// while it is written, ".new" in place of ".tmp" once its content is on disk, just before it
// takes the target's place. A target name too long to fit whole is cut and followed by
// "~<hash>". Ending in ".tmp" or ".new", neither the name nor its 8.3 alias (DATAFI~1.TMP and
// the like) matches "*.ini". The Linux build names its files the same way.
constexpr char kStagingPrefix[] = ".datafix-";
constexpr char kWritingSuffix[] = ".tmp";
constexpr char kCompleteSuffix[] = ".new";
constexpr std::size_t kSuffixLength = 4;
constexpr std::size_t kRandomDigits = 8;
constexpr std::size_t kHashDigits = 16;
// The longest target name, in UTF-8 bytes, that a staging name holds whole: with the rest, the
// name stays well under the 255 UTF-16 units a name may have.
constexpr std::size_t kMaxWholeName = 160;

// What a replaced file keeps of its attributes. Read-only files are never replaced, the
// archive attribute is set on every file written (backups go by it), encryption and
// compression are carried over apart (CarryOver), and the rest (sparse, temporary...) is not
// kept.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How much of a named stream is copied at a time.
constexpr DWORD kCopyPiece = DWORD{64} << 10;

// Larger than any path Windows accepts, even with the "\\?\" prefix.
constexpr std::size_t kMaxWidePath = 32768;

// ReadFile and WriteFile count in DWORDs; smaller pieces keep every call well inside.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

HANDLE Handle(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

// A security descriptor that GetSecurityInfo allocated.
using SecurityDescriptor = std::unique_ptr<void, decltype(&::LocalFree)>;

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

// Whether `a` and `b` describe one file.
bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// No file, with the error Windows gives for a file that may not be opened.
File Refused() {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return File();
}

// The owner of the open file `file` into `*owner`, which points into the descriptor returned;
// nothing when it cannot be read.
SecurityDescriptor OwnerOf(const File& file, PSID* owner) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(Handle(file), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return SecurityDescriptor(nullptr, ::LocalFree);
  }
  SecurityDescriptor owned(descriptor, ::LocalFree);
  if (*owner == nullptr) return SecurityDescriptor(nullptr, ::LocalFree);
  return owned;
}

// Whether a link that `owner` made may be followed wherever it leads: the user running the
// tool made it, or one who may write the tool's files anyway (the Administrators group,
// SYSTEM, TrustedInstaller).
bool IsTrustedOwner(PSID owner) {
  if (::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
      ::IsWellKnownSid(owner, WinLocalSystemSid)) {
    return true;
  }
  // NT SERVICE\TrustedInstaller, which owns what Windows installs.
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID installer = nullptr;
  if (::AllocateAndInitializeSid(&nt_authority, 6, SECURITY_SERVICE_ID_BASE_RID, 956008885u,
                                 3418522649u, 1831038044u, 1853292631u, 2271478464u, 0, 0,
                                 &installer)) {
    const bool is_installer = ::EqualSid(owner, installer) != 0;
    ::FreeSid(installer);
    if (is_installer) return true;
  }
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const std::unique_ptr<void, decltype(&::CloseHandle)> token_closer(token, ::CloseHandle);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // Allocated, so aligned for the structure it receives.
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) return false;
  return ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != 0;
}

// Whether the link `link` may be followed to `target`: when its owner is trusted
// (IsTrustedOwner) or owns `target`, and so gains nothing through the link. Where owners
// cannot be read, it is not followed.
bool MayFollow(const File& link, const File& target) {
  PSID owner = nullptr;
  const SecurityDescriptor descriptor = OwnerOf(link, &owner);
  if (!descriptor) return false;
  if (IsTrustedOwner(owner)) return true;
  PSID target_owner = nullptr;
  const SecurityDescriptor target_descriptor = OwnerOf(target, &target_owner);
  return target_descriptor && ::EqualSid(owner, target_owner);
}

// Opens what `wide_path` names with `access`, `share` and `flags`, filling `info`. A symbolic
// link or junction there (its last component) is followed only where MayFollow allows it,
// failing with ERROR_ACCESS_DENIED otherwise; it is then held in `*link` without delete
// sharing, so that nobody can rename or remove it: while it is held, the path leads where it
// led. Of a chain of links, only the first is looked at. Other reparse points (files that
// Windows compresses, cloud files) are opened as any program opens them.
File OpenFollowingTrustedLink(const std::wstring& wide_path, DWORD access, DWORD share, DWORD flags,
                              BY_HANDLE_FILE_INFORMATION* info, File* link) {
  constexpr DWORD kAsNamed = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  File named = Own(::CreateFileW(wide_path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING, kAsNamed, nullptr));
  BY_HANDLE_FILE_INFORMATION named_info;
  if (!named.IsOpen() || !::GetFileInformationByHandle(Handle(named), &named_info)) return File();
  const bool reparse = (named_info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!reparse && access == FILE_READ_ATTRIBUTES && share == kShareAll) {
    // What is open already is all that was asked for.
    *info = named_info;
    return named;
  }
  if (reparse) {
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!::GetFileInformationByHandleEx(Handle(named), FileAttributeTagInfo, &tag, sizeof tag)) {
      return File();
    }
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) {
      *link = Own(::CreateFileW(wide_path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                kAsNamed, nullptr));
      BY_HANDLE_FILE_INFORMATION link_info;
      if (!link->IsOpen() || !::GetFileInformationByHandle(Handle(*link), &link_info) ||
          !SameFile(link_info, named_info)) {
        return Refused();
      }
    }
  }
  // The owner of what a link leads to may be asked for.
  const DWORD owner_access = link->IsOpen() ? READ_CONTROL : 0;
  File file = Own(::CreateFileW(wide_path.c_str(), access | owner_access, share, nullptr,
                                OPEN_EXISTING, flags, nullptr));
  if (!file.IsOpen()) {
    const DWORD error = ::GetLastError();
    named.Close();
    ::SetLastError(error);
    return File();
  }
  if (!::GetFileInformationByHandle(Handle(file), info)) return File();
  // Not a link: the name's own file.
  if (SameFile(*info, named_info)) return file;
  // Through the link held, or through one that took the name since it was looked at.
  if (!link->IsOpen() || !MayFollow(*link, file)) return Refused();
  return file;
}

// Opens the file at `wide_path` if it is a regular disk file (not a directory, console, pipe
// or device), following a link there as OpenFollowingTrustedLink does.
File OpenRegular(const std::wstring& wide_path, DWORD access, DWORD share, DWORD flags,
                 BY_HANDLE_FILE_INFORMATION* info) {
  File link;
  File file = OpenFollowingTrustedLink(wide_path, access, share, flags, info, &link);
  if (!file.IsOpen()) {
    const DWORD error = ::GetLastError();
    link.Close();
    ::SetLastError(error);
    return File();
  }
  if (::GetFileType(Handle(file)) != FILE_TYPE_DISK ||
      (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Refused();
  }
  return file;
}

// Opens the directory at `wide_path` for its attributes, following a link there as
// OpenFollowingTrustedLink does and holding it in `*link`. Like OpenFollowingTrustedLink, it
// fails with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when nothing is there (or a link
// that leads nowhere); something that is no directory is opened all the same, as `info` shows.
File OpenDirectory(const std::wstring& wide_path, BY_HANDLE_FILE_INFORMATION* info, File* link) {
  return OpenFollowingTrustedLink(wide_path, FILE_READ_ATTRIBUTES, kShareAll,
                                  FILE_FLAG_BACKUP_SEMANTICS, info, link);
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
  const File file = OpenRegular(wide_path, FILE_READ_ATTRIBUTES, kShareAll, 0, &info);
  if (file.IsOpen()) return StampFrom(info) == read_as;
  const DWORD error = ::GetLastError();
  return !read_as.exists && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
}

// The directory part of `path` with its trailing separator, or nothing for a bare name.
std::string DirPrefix(const std::string& path) {
  const std::size_t end = path.find_last_of("\\/:");
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

// `value`'s last `digits` hexadecimal digits, in lower case, appended to `text`.
void AppendHex(std::uint64_t value, std::size_t digits, std::string* text) {
  static const char kHex[] = "0123456789abcdef";
  for (std::size_t digit = digits; digit-- > 0;) *text += kHex[(value >> (4 * digit)) & 0xF];
}

// Whether `count` characters of `text` from `from` are all lower-case hexadecimal digits.
bool IsLowerHex(const std::string& text, std::size_t from, std::size_t count) {
  return from + count <= text.size() &&
         std::all_of(text.begin() + from, text.begin() + from + count,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The part of a staging name that names the target `name` (UTF-8): the name itself, or when
// it is longer than kMaxWholeName bytes, as much of it as fits, cut between characters, with
// "~" and its 64-bit FNV-1a hash.
std::string TargetPart(const std::string& name) {
  if (name.size() <= kMaxWholeName) return name;
  std::size_t cut = kMaxWholeName;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  std::uint64_t hash = 14695981039346656037u;
  for (const char byte : name) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 1099511628211u;
  }
  std::string part = name.substr(0, cut) + '~';
  AppendHex(hash, kHashDigits, &part);
  return part;
}

// What a staging name says of its file.
struct StagingName {
  // The target's bare name; nothing when the name was cut to fit.
  std::optional<std::string> target;
  // Whether its content was on disk before it was to take the target's place.
  bool complete = false;
};

// What the bare name `name` says as a staging name; nothing when it is not one of ours.
std::optional<StagingName> ParseStagingName(const std::string& name) {
  const std::size_t prefix = sizeof kStagingPrefix - 1;
  const std::size_t tail = 1 + kRandomDigits + kSuffixLength;
  // A target name is never empty.
  if (name.size() <= prefix + tail || name.compare(0, prefix, kStagingPrefix) != 0) return {};
  StagingName staging;
  const std::string suffix = name.substr(name.size() - kSuffixLength);
  staging.complete = suffix == kCompleteSuffix;
  if (!staging.complete && suffix != kWritingSuffix) return {};
  const std::size_t dash = name.size() - tail;
  if (name[dash] != '-' || !IsLowerHex(name, dash + 1, kRandomDigits)) return {};
  const std::string part = name.substr(prefix, dash - prefix);
  if (part.size() <= kMaxWholeName) {
    staging.target = part;
    return staging;
  }
  const std::size_t tilde = part.size() - 1 - kHashDigits;
  if (part.size() > kMaxWholeName + 1 + kHashDigits || part[tilde] != '~' ||
      !IsLowerHex(part, tilde + 1, kHashDigits)) {
    return {};
  }
  return staging;
}

// Creates a temporary file beside `target` with `attributes`; fills `staging` with its name.
// It may be read (compression is set through such a handle) and, where the system grants it,
// its DACL set: a share that lets users change files but not their permissions refuses that.
File CreateStaging(const std::string& target, DWORD attributes, std::string* staging) {
  const std::string dir = DirPrefix(target);
  const std::string stem = dir + kStagingPrefix + TargetPart(target.substr(dir.size())) + '-';
  std::uint64_t seed = (std::uint64_t{::GetCurrentProcessId()} << 32) ^ ::GetTickCount64();
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    std::string name = stem;
    AppendHex(seed >> 32, kRandomDigits, &name);
    name += kWritingSuffix;
    const std::optional<std::wstring> wide = WidePath(name);
    if (!wide) return File();
    // Delete sharing lets a failed replacement remove the file while the copy of its handle
    // that waits for the flush (AddToFlush) is still open. No other program may open it to
    // read: until the DACL of the file it replaces is on it, it may grant more than that one.
    constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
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

// Whether `prefix` is where `path` begins, letter case ignored as the file system ignores it.
bool StartsWithIgnoringCase(const std::wstring& path, const std::wstring& prefix) {
  return path.size() >= prefix.size() &&
         ::CompareStringOrdinal(path.data(), static_cast<int>(prefix.size()), prefix.data(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

// Whether `path` starts with a drive letter, a colon and a separator: absolute on a drive, not
// a share.
bool IsDriveLetterPath(const std::wstring& path) {
  return path.size() >= 3 &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
         path[1] == L':' && path[2] == L'\\';
}

// The path of the known folder `id`; nothing where this system or user has none.
std::optional<std::wstring> KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
  // The buffer is the caller's to free whatever the outcome.
  const std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owner(path, ::CoTaskMemFree);
  if (FAILED(result) || path == nullptr) return std::nullopt;
  return std::wstring(path);
}

// Whether the drive of `path` ("X:\...") is a disk of this machine: fixed, removable or a RAM
// disk. Windows virtualizes nothing on a network drive, and neither an optical drive nor one
// it cannot tell holds an installed application's folder.
bool IsOnLocalDrive(const std::wstring& path) {
  const UINT type = ::GetDriveTypeW(path.substr(0, 3).c_str());
  return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_RAMDISK;
}

// `path` with every component spelt out in full, so that a folder reached through an 8.3
// alias ("C:\PROGRA~1") is recognised; `path` itself when the system cannot tell.
std::wstring LongPath(const std::wstring& path) {
  const DWORD needed = ::GetLongPathNameW(path.c_str(), nullptr, 0);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD length = ::GetLongPathNameW(path.c_str(), full.data(), needed);
  if (length == 0 || length >= needed) return path;
  full.resize(length);
  return full;
}

// Whether a directory is at `path`. A directory link or junction there counts as what it leads
// to where OpenDirectory may follow it, as the links in the program's folder do; one that is
// refused, or leads nowhere, counts as nothing.
bool IsDirectory(const std::string& path) {
  const std::optional<std::wstring> wide = WidePath(path);
  if (!wide) return false;
  File link;
  BY_HANDLE_FILE_INFORMATION info;
  const File dir = OpenDirectory(*wide, &info, &link);
  return dir.IsOpen() && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The DACL of the open file `file` into `*dacl` (null for a file without one, which grants
// everything), and whether it is protected from inheritance. Nothing when it cannot be read.
SecurityDescriptor DaclOf(const File& file, PACL* dacl, bool* is_protected) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(Handle(file), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return SecurityDescriptor(nullptr, ::LocalFree);
  }
  SecurityDescriptor owned(descriptor, ::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    return SecurityDescriptor(nullptr, ::LocalFree);
  }
  *is_protected = (control & SE_DACL_PROTECTED) != 0;
  return owned;
}

// Whether two DACLs hold the same entries in the same order.
bool SameEntries(PACL a, PACL b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->AceCount != b->AceCount) return false;
  for (DWORD i = 0; i < a->AceCount; ++i) {
    void* first = nullptr;
    void* second = nullptr;
    if (!::GetAce(a, i, &first) || !::GetAce(b, i, &second)) return false;
    const WORD size = static_cast<const ACE_HEADER*>(first)->AceSize;
    if (static_cast<const ACE_HEADER*>(second)->AceSize != size ||
        std::memcmp(first, second, size) != 0) {
      return false;
    }
  }
  return true;
}

// Gives `staging` the DACL of `original` exactly, protected from inheritance where that one
// is: copying explicit entries onto a file that inherits would widen access. When it is not
// protected, Windows puts the directory's inheritable entries in place of the inherited ones,
// which a file beside the original shares with it. False when the DACL cannot be read or set.
bool CopyDacl(const File& original, const File& staging) {
  PACL dacl = nullptr;
  bool is_protected = false;
  const SecurityDescriptor descriptor = DaclOf(original, &dacl, &is_protected);
  if (!descriptor) return false;
  // Most files only inherit: the temporary file beside them has their DACL already, even where
  // it may not be set.
  PACL own_dacl = nullptr;
  bool own_protected = false;
  const SecurityDescriptor own = DaclOf(staging, &own_dacl, &own_protected);
  if (own && own_protected == is_protected && SameEntries(own_dacl, dacl)) return true;
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      (is_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  return ::SetSecurityInfo(Handle(staging), SE_FILE_OBJECT, which, nullptr, nullptr, dacl,
                           nullptr) == ERROR_SUCCESS;
}

// Copies the named stream `stream` (":name:$DATA") of the file at `path` to the new file at
// `staging`, flushed to disk; false when it cannot be copied whole.
bool CopyStream(const std::string& path, const std::string& staging, const wchar_t* stream) {
  const std::optional<std::string> name = Narrow(stream);
  if (!name) return false;
  const std::optional<std::wstring> from = WidePath(path + *name);
  const std::optional<std::wstring> to = WidePath(staging + *name);
  if (!from || !to) return false;
  const File source = Own(::CreateFileW(from->c_str(), GENERIC_READ, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  File copy = Own(::CreateFileW(to->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  if (!source.IsOpen() || !copy.IsOpen()) return false;
  std::string piece(kCopyPiece, '\0');
  LONGLONG offset = 0;
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(Handle(source), piece.data(), kCopyPiece, &count, nullptr)) return false;
    if (count == 0) break;
    if (!WriteAt(Handle(copy), piece.data(), count, offset)) return false;
    offset += count;
  }
  // The batch's flush covers the file's own content only.
  return ::FlushFileBuffers(Handle(copy)) && copy.Close();
}

// Copies every named stream of the file at `path` to the new file at `staging`; false when
// one cannot be copied. `volume_flags` are those of the volume both are on.
bool CopyNamedStreams(const std::string& path, const std::string& staging, DWORD volume_flags) {
  if ((volume_flags & FILE_NAMED_STREAMS) == 0) return true;
  const std::optional<std::wstring> wide = WidePath(path);
  if (!wide) return false;
  WIN32_FIND_STREAM_DATA found;
  const HANDLE search = ::FindFirstStreamW(wide->c_str(), FindStreamInfoStandard, &found, 0);
  // No stream at all: a file system that keeps none for this file.
  if (search == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_HANDLE_EOF;
  const std::unique_ptr<void, decltype(&::FindClose)> closer(search, ::FindClose);
  do {
    // The file's own content, which the caller writes.
    if (std::wcscmp(found.cStreamName, L"::$DATA") == 0) continue;
    if (!CopyStream(path, staging, found.cStreamName)) return false;
  } while (::FindNextStreamW(search, &found));
  return ::GetLastError() == ERROR_HANDLE_EOF;
}

// Gives the new file `staging` (named `staging_path`), before any content is written to it,
// what the file `original` at `path` (described by `info`) has beyond its content and
// attributes: encryption and compression, its DACL, its named streams and its creation time.
// False when one of them cannot be carried over: the file is then to be left as it is, since
// a rewrite must not cost what a user set on it, least of all protection.
bool CarryOver(const File& original, const BY_HANDLE_FILE_INFORMATION& info,
               const std::string& path, const File& staging, const std::string& staging_path) {
  BY_HANDLE_FILE_INFORMATION own;
  DWORD volume_flags = 0;
  if (!::GetFileInformationByHandle(Handle(staging), &own) ||
      !::GetVolumeInformationByHandleW(Handle(original), nullptr, 0, nullptr, nullptr,
                                       &volume_flags, nullptr, 0)) {
    return false;
  }
  // Asked for at creation, encryption is there before any content: the new content never
  // exists unencrypted. A file that came out encrypted in an encrypted directory, where the
  // original is not, would lock out the other users who read the original.
  constexpr DWORD kEncrypted = FILE_ATTRIBUTE_ENCRYPTED;
  if ((own.dwFileAttributes & kEncrypted) != (info.dwFileAttributes & kEncrypted)) return false;
  const bool compressed = (info.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
  if (compressed != ((own.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0)) {
    USHORT format = compressed ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    if (!::DeviceIoControl(Handle(staging), FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr,
                           0, &returned, nullptr)) {
      return false;
    }
  }
  // Before the streams, whose content the DACL guards too.
  if ((volume_flags & FILE_PERSISTENT_ACLS) != 0 && !CopyDacl(original, staging)) return false;
  return CopyNamedStreams(path, staging_path, volume_flags) &&
         ::SetFileTime(Handle(staging), &info.ftCreationTime, nullptr, nullptr);
}

// Removes the staging file `name` (described by `staging`) from `dir`, or moves it into its
// target's place where it holds the only copy of the target's content, if nobody is still at
// work on it.
void TidyStaging(const std::string& dir, const std::string& name, const StagingName& staging) {
  const std::optional<std::wstring> wide = WidePath(dir + kPathSeparator + name);
  if (!wide) return;
  // Opening it for deletion without sharing fails while the run that writes it still holds it
  // (until its batch is flushed), and while any other program has it open.
  File held = Own(::CreateFileW(wide->c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!held.IsOpen() || !::GetFileInformationByHandle(Handle(held), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return;
  }
  // A target that is there holds its whole old or its whole new content. One that is missing
  // was lost between the removal and the rename that make up a replacing rename on some file
  // systems (FAT): the complete file is its only copy. Where that cannot be told, it stays.
  if (staging.complete && staging.target) {
    const std::optional<std::wstring> wide_target =
        WidePath(dir + kPathSeparator + *staging.target);
    if (!wide_target) return;
    if (::GetFileAttributesW(wide_target->c_str()) == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      held.Close();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        // Without MOVEFILE_REPLACE_EXISTING, a file that appeared meanwhile stays.
        ::MoveFileExW(wide->c_str(), wide_target->c_str(), MOVEFILE_WRITE_THROUGH);
      }
      return;
    }
  }
  // Removes the very file found abandoned, whatever took its name since.
  FILE_DISPOSITION_INFO disposition = {TRUE};
  ::SetFileInformationByHandle(Handle(held), FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

std::optional<std::wstring> VirtualStorePath(const std::wstring& program_dir,
                                             const std::wstring& local_app_data,
                                             const std::vector<std::wstring>& virtualized_roots) {
  if (!IsDriveLetterPath(program_dir) || local_app_data.empty()) return std::nullopt;
  for (std::wstring root : virtualized_roots) {
    if (!root.empty() && root.back() == L'\\') root.pop_back();
    // "C:\Program Files" must not claim "C:\Program Files (x86)\App".
    if (!root.empty() && StartsWithIgnoringCase(program_dir, root) &&
        (program_dir.size() == root.size() || program_dir[root.size()] == L'\\')) {
      std::wstring store = local_app_data;
      if (store.back() != L'\\') store += L'\\';
      store += L"VirtualStore";
      std::wstring rest = program_dir.substr(2);
      if (rest.back() == L'\\') rest.pop_back();
      return store + rest;
    }
  }
  return std::nullopt;
}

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

std::optional<std::string> VirtualStoreDir(const std::string& program_dir) {
  const std::optional<std::wstring> wide = Widen(program_dir);
  const std::optional<std::wstring> local_app_data = KnownFolder(FOLDERID_LocalAppData);
  if (!wide || !local_app_data) return std::nullopt;
  const std::wstring dir = LongPath(*wide);
  // A 64-bit process is told both Program Files folders; a 32-bit one would get the 32-bit
  // folder for either.
  std::vector<std::wstring> roots;
  for (const KNOWNFOLDERID* id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86,
                                  &FOLDERID_Windows, &FOLDERID_ProgramData}) {
    if (std::optional<std::wstring> root = KnownFolder(*id)) roots.push_back(LongPath(*root));
  }
  const std::optional<std::wstring> store = VirtualStorePath(dir, *local_app_data, roots);
  if (!store || !IsOnLocalDrive(dir)) return std::nullopt;
  std::optional<std::string> narrow = Narrow(*store);
  if (!narrow || !IsDirectory(*narrow)) return std::nullopt;
  return narrow;
}

Listing ListFiles(const std::string& dir, const std::string& pattern) {
  Listing listing;
  const std::optional<std::wstring> wide_dir = WidePath(dir);
  const std::optional<std::wstring> wide_pattern = Widen(pattern);
  const std::optional<std::wstring> query = WidePath(dir + kPathSeparator + pattern);
  if (!wide_dir || !wide_pattern || !query) {
    listing.complete = false;
    return listing;
  }
  // Held while the directory is read, so that a link there keeps leading where it was allowed
  // to.
  File link;
  BY_HANDLE_FILE_INFORMATION info;
  const File opened = OpenDirectory(*wide_dir, &info, &link);
  if (!opened.IsOpen()) {
    const DWORD error = ::GetLastError();
    listing.complete = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return listing;
  }
  // A file where the directory should be: nothing to list.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return listing;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(query->c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // No match; any other failure in a directory that is there leaves files out.
    const DWORD error = ::GetLastError();
    listing.complete = error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES;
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

void RemoveAbandonedStaging(const std::string& dir) {
  const std::optional<std::wstring> wide_dir = WidePath(dir);
  const std::optional<std::wstring> query = WidePath(dir + kPathSeparator + kStagingPrefix + "*");
  if (!wide_dir || !query) return;
  // Not through a link that another user planted.
  File link;
  BY_HANDLE_FILE_INFORMATION info;
  const File opened = OpenDirectory(*wide_dir, &info, &link);
  if (!opened.IsOpen() || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(query->c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  const std::unique_ptr<void, decltype(&::FindClose)> closer(search, ::FindClose);
  do {
    // Directories and links named like ours are someone else's.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      continue;
    }
    const std::optional<std::string> name = Narrow(found.cFileName);
    if (!name) continue;
    if (const std::optional<StagingName> staging = ParseStagingName(*name)) {
      TidyStaging(dir, *name, *staging);
    }
  } while (::FindNextFileW(search, &found));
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
  // follows a link to its file where OpenRegular allows it.
  BY_HANDLE_FILE_INFORMATION info;
  const File file = OpenRegular(*wide, FILE_READ_ATTRIBUTES, kShareAll, 0, &info);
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
  return OpenRegular(*wide, GENERIC_READ, kShareAll, FILE_FLAG_SEQUENTIAL_SCAN, &info);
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
  BY_HANDLE_FILE_INFORMATION info;
  File existing;
  if (exists) {
    // Opening for writing is the check: it fails for a file another program holds open
    // without letting writers in, and for one this user may not write. It must come first,
    // since a replacement goes through even where a write would be refused. The read-only
    // attribute is checked as well: Windows refuses the open, but Wine run as root does not.
    existing = OpenRegular(*wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, 0, &info);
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
    // Encryption is asked for here, so that the file is encrypted before it holds anything.
    attributes = (info.dwFileAttributes & (kKeptAttributes | FILE_ATTRIBUTE_ENCRYPTED)) |
                 FILE_ATTRIBUTE_ARCHIVE;
  }
  // The temporary file carries the attributes itself, as a rename keeps them.
  std::string staging;
  File file = CreateStaging(path, attributes, &staging);
  if (!file.IsOpen()) return false;
  if (existing.IsOpen() && !CarryOver(existing, info, path, file, staging)) {
    file.Close();
    if (const std::optional<std::wstring> wide_staging = WidePath(staging)) {
      ::DeleteFileW(wide_staging->c_str());
    }
    return false;
  }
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
  const bool replace = read_as ? read_as->exists : Exists(replacement->target);
  // The content is on disk (the caller's FlushAll): the new name says so, to a later run that
  // finds the file where its target is missing.
  std::string complete = replacement->staging;
  complete.replace(complete.size() - kSuffixLength, kSuffixLength, kCompleteSuffix);
  const std::optional<std::wstring> wide_complete = WidePath(complete);
  if (!wide_complete ||
      !::MoveFileExW(staging->c_str(), wide_complete->c_str(), MOVEFILE_WRITE_THROUGH)) {
    return false;
  }
  replacement->staging = std::move(complete);
  // Without MOVEFILE_REPLACE_EXISTING a file that another program created meanwhile is not
  // overwritten. With it, the move is one rename that never leaves the name empty, unlike
  // ReplaceFileW, which Wine carries out as a removal of the original and a rename, and which
  // Windows documents as able to end with the original gone and the new file not moved in.
  // Every handle on the target is closed by now: Wine refuses to replace an open file.
  const DWORD how = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW(wide_complete->c_str(), target->c_str(), how)) {
    // A failed rename leaves both names as they were. Should the target be gone all the same,
    // or not be known to be there, the complete file may be its only copy: it stays, for the
    // next run to move into its place.
    if (replace && ::GetFileAttributesW(target->c_str()) == INVALID_FILE_ATTRIBUTES) {
      replacement->staging.clear();
    }
    return false;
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
  // Closed here: once flushed, nothing more is done through them.
  set->kept.clear();
  set->file_systems.clear();
  set->count = 0;
  return flushed;
}

}  // namespace datafix::platform
