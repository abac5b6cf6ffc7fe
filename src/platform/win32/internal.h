#ifndef DATAFIX_PLATFORM_WIN32_INTERNAL_H_
#define DATAFIX_PLATFORM_WIN32_INTERNAL_H_

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_system_traits.h"
#include "platform/platform.h"

// What the Windows files of the platform layer share. Paths go to the wide-character (UTF-16)
// API only.
namespace datafix::platform::detail {

// Every sharing mode: another program may read, write, rename and remove the file meanwhile.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The HANDLE that `file` holds.
inline HANDLE Handle(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

// `handle` owned by a File, which closes it.
inline File Own(HANDLE handle) { return File(reinterpret_cast<std::intptr_t>(handle)); }

// A security descriptor that GetSecurityInfo allocated.
using SecurityDescriptor = std::unique_ptr<void, decltype(&::LocalFree)>;

// `text` as UTF-16; nothing when it is not valid UTF-8.
std::optional<std::wstring> Widen(const std::string& text);

// `wide` as UTF-8; nothing when it holds half of a surrogate pair, which NTFS allows in a
// name but no UTF-8 path could give back.
std::optional<std::string> Narrow(const std::wstring& wide);

// `path` as the wide-character API takes it. A path too long for the classic MAX_PATH
// limit is made absolute and given the "\\?\" prefix, which lifts the limit on every
// Windows; the prefix also turns off the parsing that treats "a\\b" as "a\b", hence the
// normalisation first.
std::optional<std::wstring> WidePath(const std::string& path);

// Opens the file at `wide_path` if it is a regular disk file (not a directory, console, pipe
// or device). A symbolic link or junction there (its last component) is followed only where
// its owner is the user running the tool, one who may write the tool's files anyway, or the
// owner of what it leads to, failing with ERROR_ACCESS_DENIED otherwise; it is held without
// delete sharing while the file is opened through it. Of a chain of links, only the first is
// looked at.
File OpenRegular(const std::wstring& wide_path, DWORD access, DWORD share, DWORD flags,
                 BY_HANDLE_FILE_INFORMATION* info);

// Opens the directory at `wide_path` for its attributes, following a link there as
// OpenRegular does and holding it in `*link`, without delete sharing, so that the path keeps
// leading where it led while `*link` is open. It fails with ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND when nothing is there (or a link that leads nowhere); something that is no
// directory is opened all the same, as `info` shows.
File OpenDirectory(const std::wstring& wide_path, BY_HANDLE_FILE_INFORMATION* info, File* link);

// The stamp of the open file `file`, which `info` describes; `file` must have been opened with
// FILE_READ_ATTRIBUTES access, for its change time.
FileStamp StampFrom(const File& file, const BY_HANDLE_FILE_INFORMATION& info);

// Writes `size` bytes from `data` at `offset`, leaving the file pointer after them; false on
// any error.
bool WriteAt(HANDLE handle, const char* data, std::size_t size, LONGLONG offset);

// Creates a temporary file beside `target` with `attributes`; fills `staging` with its name.
// It may be read (compression is set through such a handle) and, where the system grants it,
// its DACL set: a share that lets users change files but not their permissions refuses that.
File CreateStaging(const std::string& target, DWORD attributes, std::string* staging);

// The traits of the file system that the open file or directory `handle` is on, by the name
// its volume gives (GetVolumeInformationByHandleW); the worst when it tells none.
FileSystemTraits FileSystemOf(HANDLE handle);

// FileSystemOf `handle`, on the volume with the serial number `serial`, asked again only when
// the volume is not the one asked about last.
FileSystemTraits FileSystemOfVolume(HANDLE handle, DWORD serial);

// Whether a call refused with `error` may have been refused by another program that holds the
// file for a moment: ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, and ERROR_ACCESS_DENIED
// where `access_denied_passes` (the caller knows that neither the file's attributes nor its
// folder explain it).
bool HeldForAMoment(DWORD error, bool access_denied_passes);

// After a call on `file` (the path of the file being corrected, whichever of its names the call
// used) was refused with `error`: when another program holding the file for a moment can
// explain the refusal (HeldForAMoment), pauses, a little longer at each `*attempt`, which it
// counts, and returns true to have the call tried again. False at once, with `error`
// as the last error again, for any other refusal and once the file has had about 2 s or the run
// about 10 s of pauses: a run where nothing is held never waits, and one never hangs.
bool PauseForHeldFile(const std::string& file, DWORD error, bool access_denied_passes,
                      int* attempt);

// Whether the security of the file at `path` or of its folder refuses this process the delete
// access that renaming or removing the file needs: a refusal that no wait changes.
bool DeletionDenied(const std::wstring& path);

// Gives the new file `staging` (named `staging_path`), before any content is written to it,
// what the file `original` at `path` (described by `info`) has beyond its content and
// attributes: encryption and compression, its DACL, its named streams and its creation time.
// False when one of them cannot be carried over: a replacement would then cost what a user set
// on the file, least of all protection, so it is written in place or left (DecideWrite).
bool CarryOver(const File& original, const BY_HANDLE_FILE_INFORMATION& info,
               const std::string& path, const File& staging, const std::string& staging_path);

// Whether a file has auditing entries (a SACL), which no new file in its place would get.
enum class Auditing { kNone, kSome, kUnknown };

// Whether the file at `wide_path` has auditing entries: kUnknown where this process may not
// read them, which takes SeSecurityPrivilege, enabled.
Auditing AuditingOf(const std::wstring& wide_path);

// Whether the new file `staging` has the owner and mandatory label of the file `original`, and
// an object ID wherever `original` has one (Wine makes one up for every file). False also where
// that cannot be told.
bool SameOwnerLabelAndObjectId(const File& original, const File& staging);

}  // namespace datafix::platform::detail

#endif  // DATAFIX_PLATFORM_WIN32_INTERNAL_H_
