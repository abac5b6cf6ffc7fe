// Temporary ("staging") files: their names, creating them, and what becomes of those that a
// run left behind.

#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace datafix::platform {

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

// Removes the staging file `name` (described by `staging`) from `dir`, or moves it into its
// target's place where it holds the only copy of the target's content, if nobody is still at
// work on it.
void TidyStaging(const std::string& dir, const std::string& name, const StagingName& staging) {
  const std::optional<std::wstring> wide = detail::WidePath(dir + kPathSeparator + name);
  if (!wide) return;
  // Opening it for deletion without sharing fails while the run that writes it still holds it
  // (until its batch is flushed), and while any other program has it open.
  File held = detail::Own(::CreateFileW(wide->c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!held.IsOpen() || !::GetFileInformationByHandle(detail::Handle(held), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return;
  }
  // A target that is there holds its whole old or its whole new content. One that is missing
  // was lost between the removal and the rename that make up a replacing rename on some file
  // systems (FAT): the complete file is its only copy. Where that cannot be told, it stays.
  if (staging.complete && staging.target) {
    const std::optional<std::wstring> wide_target =
        detail::WidePath(dir + kPathSeparator + *staging.target);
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
  ::SetFileInformationByHandle(detail::Handle(held), FileDispositionInfo, &disposition,
                               sizeof disposition);
}

}  // namespace

namespace detail {

File CreateStaging(const std::string& target, DWORD attributes, std::string* staging) {
  const std::string dir = DirPrefix(target);
  const std::string stem = dir + kStagingPrefix + TargetPart(target.substr(dir.size())) + '-';
  int waits = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = stem;
    AppendHex(RandomBits(), kRandomDigits, &name);
    name += kWritingSuffix;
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

std::string CompleteStagingName(const std::string& staging) {
  std::string complete = staging;
  complete.replace(complete.size() - kSuffixLength, kSuffixLength, kCompleteSuffix);
  return complete;
}

}  // namespace detail

void RemoveAbandonedStaging(const std::string& dir) {
  const std::optional<std::wstring> wide_dir = detail::WidePath(dir);
  const std::optional<std::wstring> query =
      detail::WidePath(dir + kPathSeparator + kStagingPrefix + "*");
  if (!wide_dir || !query) return;
  // Not through a link that another user planted.
  File link;
  BY_HANDLE_FILE_INFORMATION info;
  const File opened = detail::OpenDirectory(*wide_dir, &info, &link);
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
    const std::optional<std::string> name = detail::Narrow(found.cFileName);
    if (!name) continue;
    if (const std::optional<StagingName> staging = ParseStagingName(*name)) {
      TidyStaging(dir, *name, *staging);
    }
  } while (::FindNextFileW(search, &found));
}

}  // namespace datafix::platform
