// A file's new content put in its place: through a temporary file and one rename, or in place
// for a file with several names.

#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/internal.h"

namespace datafix::platform {

namespace {

// What a replaced file keeps of its attributes. Read-only files are never replaced, the
// archive attribute is set on every file written (backups go by it), encryption and
// compression are carried over apart (CarryOver), and the rest (sparse, temporary...) is not
// kept.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Whether the file at `wide_path` is still what `read_as` says.
bool StillAsRead(const std::wstring& wide_path, const FileStamp& read_as) {
  BY_HANDLE_FILE_INFORMATION info;
  const File file =
      detail::OpenRegular(wide_path, FILE_READ_ATTRIBUTES, detail::kShareAll, 0, &info);
  if (file.IsOpen()) return detail::StampFrom(info) == read_as;
  const DWORD error = ::GetLastError();
  return !read_as.exists && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
}

// Removes `staging`, the temporary file of `target`, waiting for a program that holds it for a
// moment. Nothing of its own explains a refusal: it was made by this run, never read-only, in
// a folder that let it be created.
void RemoveStaging(const std::string& target, const std::string& staging) {
  const std::optional<std::wstring> wide = detail::WidePath(staging);
  if (!wide) return;
  for (int waits = 0; !::DeleteFileW(wide->c_str());) {
    if (!detail::PauseForHeldFile(target, ::GetLastError(), true, &waits)) return;
  }
}

// Renames `from` to `to` (`how` as MoveFileExW takes it). Renaming a file that another program
// has open without delete sharing fails with a sharing violation, and replacing one fails with
// ERROR_ACCESS_DENIED: kHeld, unless `to` is read-only or a directory, which explains the
// denial for good.
Progress Rename(const std::wstring& from, const std::wstring& to, DWORD how) {
  if (::MoveFileExW(from.c_str(), to.c_str(), how)) return Progress::kDone;
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(to.c_str());
  const bool explained = attributes != INVALID_FILE_ATTRIBUTES &&
                         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0;
  return detail::HeldForAMoment(error, !explained) ? Progress::kHeld : Progress::kFailed;
}

}  // namespace

Replacement::~Replacement() {
  if (staging.empty()) return;
  file.Close();
  if (const std::optional<std::wstring> wide = detail::WidePath(staging)) {
    ::DeleteFileW(wide->c_str());
  }
}

bool BeginReplacement(const std::string& path, const std::string& content,
                      const std::optional<FileStamp>& read_as, Replacement* replacement,
                      File opened) {
  // OpenForUpdate opens for reading only: the file is opened again below, for writing.
  opened.Close();
  const std::optional<std::wstring> wide = detail::WidePath(path);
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
    // Another program that has it open without letting others write refuses it with a sharing
    // violation for as long as it holds it; ERROR_ACCESS_DENIED is the file's own security or
    // attributes, which no wait changes.
    for (int waits = 0;;) {
      existing =
          detail::OpenRegular(*wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, 0, &info);
      if (existing.IsOpen() || !detail::PauseForHeldFile(path, ::GetLastError(), false, &waits)) {
        break;
      }
    }
    if (!existing.IsOpen() || (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ||
        (read_as && detail::StampFrom(info) != *read_as)) {
      return false;
    }
    // A replacement would give one name new content and leave the others the old one, or
    // put a plain file in a symbolic link's place. Writing in place keeps every name on one
    // content and a link a link, at the price of atomicity: so only for a text of the same
    // length, where every state on the way is, byte by byte, its old or its new content.
    if (info.nNumberOfLinks > 1 || (own_attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      if (detail::StampFrom(info).size != content.size()) return false;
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
  File file = detail::CreateStaging(path, attributes, &staging);
  if (!file.IsOpen()) return false;
  if (existing.IsOpen() && !detail::CarryOver(existing, info, path, file, staging)) {
    file.Close();
    RemoveStaging(path, staging);
    return false;
  }
  replacement->file = std::move(file);
  replacement->staging = std::move(staging);
  replacement->target = path;
  return true;
}

bool EndReplacementWrite(Replacement* replacement) {
  // In place, the new content may be shorter than the old.
  if (replacement->staging.empty() && !::SetEndOfFile(detail::Handle(replacement->file))) {
    return false;
  }
  return replacement->file.Close();
}

Progress CommitReplacement(Replacement* replacement) {
  // Written in place, the file already holds its new content.
  if (replacement->staging.empty()) return Progress::kDone;
  const std::optional<std::wstring> target = detail::WidePath(replacement->target);
  const std::optional<std::wstring> staging = detail::WidePath(replacement->staging);
  if (!target || !staging) return Progress::kFailed;
  const std::optional<FileStamp>& read_as = replacement->read_as;
  const bool replace = read_as ? read_as->exists : Exists(replacement->target);
  // The content is on disk (the caller's FlushAll): the new name says so, to a later run that
  // finds the file where its target is missing. A commit held after this step takes up again
  // at the next.
  std::string complete = detail::CompleteStagingName(replacement->staging);
  const std::optional<std::wstring> wide_complete = detail::WidePath(complete);
  if (!wide_complete) return Progress::kFailed;
  if (complete != replacement->staging) {
    const Progress renamed = Rename(*staging, *wide_complete, MOVEFILE_WRITE_THROUGH);
    if (renamed != Progress::kDone) return renamed;
    replacement->staging = std::move(complete);
  }
  // Without MOVEFILE_REPLACE_EXISTING a file that another program created meanwhile is not
  // overwritten. With it, the move is one rename that never leaves the name empty, unlike
  // ReplaceFileW, which Wine carries out as a removal of the original and a rename, and which
  // Windows documents as able to end with the original gone and the new file not moved in.
  // Every handle on the target is closed by now: Wine refuses to replace an open file.
  // A commit held before it may outlast another program's change, so the check is made just
  // before each try. A target that another program changed or removed is that program's: the
  // new content goes.
  if (read_as && !StillAsRead(*target, *read_as)) return Progress::kFailed;
  const DWORD how = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  const Progress renamed = Rename(*wide_complete, *target, how);
  // A failed rename leaves both names as they were. Should the target be gone all the same, or
  // not be known to be there, the complete file may be its only copy: it stays, for the next
  // run to move into its place.
  if (renamed == Progress::kDone ||
      (renamed == Progress::kFailed && replace &&
       ::GetFileAttributesW(target->c_str()) == INVALID_FILE_ATTRIBUTES)) {
    replacement->staging.clear();
  }
  return renamed;
}

Progress DropReplacement(Replacement* replacement) {
  if (replacement->staging.empty()) return Progress::kDone;
  replacement->file.Close();
  const std::optional<std::wstring> wide = detail::WidePath(replacement->staging);
  if (wide && !::DeleteFileW(wide->c_str())) {
    // Nothing of its own explains a refusal: it was made by this run, never read-only, in a
    // folder that let it be created.
    const DWORD error = ::GetLastError();
    if (detail::HeldForAMoment(error, true)) return Progress::kHeld;
    if (error != ERROR_FILE_NOT_FOUND) return Progress::kFailed;
  }
  replacement->staging.clear();
  return Progress::kDone;
}

}  // namespace datafix::platform
