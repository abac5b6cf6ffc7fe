// How files are read, replaced and listed where Windows gives them more than bytes:
// attributes, sharing, 8.3 aliases, hard links, long and non-ANSI paths.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <knownfolders.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/virtual_store_win32.h"
#include "support/files.h"
#include "support/files_win32.h"
#include "textfile/textfile.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::KnownFolder;
using testing::LinkCount;
using testing::ListNames;
using testing::ReadBytes;
using testing::TempDir;
using testing::VirtualStoreOf;
using testing::WriteBytes;

const char kTank[] = "\xD0\xA2\xD0\xB0\xD0\xBD\xD0\xBA.ini";  // "Танк.ini" in UTF-8

// Gives INVALID_FILE_ATTRIBUTES, which has all bits set, when the path cannot be looked up.
DWORD AttributesOf(const fs::path& path) { return ::GetFileAttributesW(path.c_str()); }

// Replaces the whole set of attributes rather than adding to it. A failed assertion ends this
// function only; the calling test goes on.
void SetAttributes(const fs::path& path, DWORD attributes) {
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes)) << path;
}

// The file held open by "another program" with the given sharing, closed on destruction.
class HeldOpen {
 public:
  // The file must exist already, as OPEN_EXISTING creates nothing. `share` is what others may
  // still do while the handle is open: 0 keeps everyone out. The check is an EXPECT because a
  // constructor cannot hold an ASSERT, which returns from its function.
  HeldOpen(const fs::path& path, DWORD share)
      : handle_(
            ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << path;
  }
  // A copy would close the same handle a second time.
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  ~HeldOpen() { ::CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

// The 8.3 alias of `path`, or the empty string when the volume gives it none.
std::wstring ShortName(const fs::path& path) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = ::GetShortPathNameW(path.c_str(), buffer, MAX_PATH);
  // Zero means failure. A length of MAX_PATH or more means that the buffer was too small, so it
  // holds no usable path.
  if (length == 0 || length >= MAX_PATH) return {};
  return fs::path(buffer).filename().wstring();
}

// Sorts the names by their bytes, so that tests need not depend on the order in which the
// directory gives them. A listing that reports itself incomplete fails the calling test.
std::vector<std::string> SortedListing(const std::string& dir) {
  platform::Listing listing = platform::ListFiles(dir, "*.ini");
  EXPECT_TRUE(listing.complete);
  std::sort(listing.names.begin(), listing.names.end());
  return listing.names;
}

TEST(Win32Files, ListsVisibleFilesMatchingThePatternInAnyCaseWhateverElseTheyAre) {
  const TempDir dir;
  for (const char* name : {"a.ini", "B.INI", "c.Ini", "readonly.ini", "hidden.ini", "system.ini",
                           "d.ini.bak", "e.txt", "ini", kTank}) {
    // The names are UTF-8, and u8path keeps the Cyrillic one intact where a plain narrow path
    // would be read in the ANSI code page.
    WriteBytes(fs::u8path(dir / name), "x");
  }
  SetAttributes(dir.path() / "readonly.ini", FILE_ATTRIBUTE_READONLY);
  SetAttributes(dir.path() / "hidden.ini", FILE_ATTRIBUTE_HIDDEN);
  SetAttributes(dir.path() / "system.ini", FILE_ATTRIBUTE_SYSTEM);
  // A directory whose own name matches, with a matching file inside: neither may be listed, as
  // only files count and the listing does not go down into directories.
  fs::create_directory(dir.path() / "sub.ini");
  WriteBytes(dir.path() / "sub.ini" / "inner.ini", "x");
  // Hidden and system files are left out, while a read-only one stays. In byte order the capital B
  // comes before the small letters, and the Cyrillic name, which begins with 0xD0, comes last.
  EXPECT_EQ(SortedListing(dir.path().u8string()),
            (std::vector<std::string>{"B.INI", "a.ini", "c.Ini", "readonly.ini", kTank}));
  // Nothing, or no directory, to list: nothing is left out.
  for (const char* missing : {"missing", "a.ini"}) {
    // The second name is a file, used here as if it were a directory.
    const platform::Listing listing = platform::ListFiles(dir / missing, "*.ini");
    EXPECT_TRUE(listing.names.empty() && listing.complete) << missing;
  }
}

// Windows matches a pattern against the 8.3 alias as well as the long name. An alias keeps three
// letters of the extension, so foo.inix may be known as FOO~1.INI and turn up in a search for
// *.ini.
TEST(Win32Files, ANameThatMatchesOnlyThroughIts83AliasIsNotListed) {
  const TempDir dir;
  WriteBytes(dir.path() / "a.ini", "x");
  for (const char* name : {"foo.inix", "longername.ini_old"}) {
    WriteBytes(dir.path() / name, "x");
    const std::wstring alias = ShortName(dir.path() / name);
    // The length is checked first, so that the pointer to the last four characters cannot fall
    // before the start of the name. Without an alias in .INI the test could not fail, so it is
    // skipped.
    if (alias.size() < 4 || ::CompareStringOrdinal(alias.c_str() + alias.size() - 4, 4, L".INI", 4,
                                                   TRUE) != CSTR_EQUAL) {
      GTEST_SKIP() << "this volume gives " << name << " no alias ending in .INI";
    }
  }
  EXPECT_EQ(SortedListing(dir.path().u8string()), std::vector<std::string>{"a.ini"});
}

TEST(Win32Files, ProgramDirIsTheAbsoluteDirectoryOfTheRunningProgram) {
  const std::string dir = platform::ProgramDir();
  // An ASSERT, because the lines below take characters from the text and need it to be long
  // enough.
  ASSERT_GE(dir.size(), 3u);
  EXPECT_EQ(dir.substr(1, 2), ":\\");
  EXPECT_NE(dir.back(), '\\');
  // Ties the test to the name of its own program: it fails if the test program is built under
  // another name.
  EXPECT_TRUE(fs::is_regular_file(fs::u8path(dir) / "win32_tests.exe")) << dir;
}

TEST(Win32Files, AReplacedFileKeepsItsAttributesAndIsMarkedForBackup) {
  const TempDir dir;
  for (const DWORD attributes : {DWORD{FILE_ATTRIBUTE_NORMAL}, DWORD{FILE_ATTRIBUTE_HIDDEN},
                                 DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
                                 DWORD{FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN}}) {
    WriteBytes(dir.path() / "f", "old");
    SetAttributes(dir.path() / "f", attributes);
    WriteWholeFile(dir / "f", "new");
    // NORMAL is only valid alone, so it goes once ARCHIVE is added: 0x80 becomes 0x20, hidden 0x02
    // becomes 0x22, and system with hidden 0x06 becomes 0x26. A file that had ARCHIVE already
    // keeps 0x22.
    const DWORD expected = (attributes & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | FILE_ATTRIBUTE_ARCHIVE;
    EXPECT_EQ(AttributesOf(dir.path() / "f"), expected) << attributes;
    // Windows can refuse to create a file anew over a hidden or system one, so the attributes are
    // cleared before the next round writes it again.
    SetAttributes(dir.path() / "f", FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(ReadBytes(dir.path() / "f"), "new");
    EXPECT_EQ(ListNames(dir.path()), "f");
  }
}

TEST(Win32Files, AReadOnlyFileStaysUntouched) {
  const TempDir dir;
  WriteBytes(dir.path() / "f", "read-only content");
  SetAttributes(dir.path() / "f", FILE_ATTRIBUTE_READONLY);
  const DWORD before = AttributesOf(dir.path() / "f");
  WriteWholeFile(dir / "f", "replaced");
  EXPECT_EQ(AttributesOf(dir.path() / "f"), before);
  // Makes sure that the read-only attribute was really set, without which an untouched file would
  // prove little.
  EXPECT_NE(before & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "read-only content");
  EXPECT_EQ(ListNames(dir.path()), "f");
}

TEST(Win32Files, AFileAnotherProgramKeepsFromWritersStaysUntouched) {
  const TempDir dir;
  // With 0 nobody else can open the file; with FILE_SHARE_READ others can read it, but neither
  // write, delete nor rename it.
  for (const DWORD share : {DWORD{0}, DWORD{FILE_SHARE_READ}}) {
    WriteBytes(dir.path() / "f", "old content");
    {
      // The inner scope closes this handle before the check below, which could not read the file
      // while it was held with no sharing.
      const HeldOpen other(dir.path() / "f", share);
      WriteWholeFile(dir / "f", "replaced");
      // Reading is refused only to a program that keeps out readers too.
      EXPECT_EQ(ReadWholeFile(dir / "f"), share == 0 ? "" : "old content");
    }
    EXPECT_EQ(ReadBytes(dir.path() / "f"), "old content");
    EXPECT_EQ(ListNames(dir.path()), "f");
  }
}

TEST(Win32Files, AFileOpenWithFullSharingElsewhereHoldsTheOldOrTheWholeNewContent) {
  const TempDir dir;
  WriteBytes(dir.path() / "f", "old content");
  {
    const HeldOpen other(dir.path() / "f", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_EQ(ReadWholeFile(dir / "f"), "old content");
    WriteWholeFile(dir / "f", "new");
  }
  const std::string content = ReadBytes(dir.path() / "f");
  // Either outcome is accepted, the write done or given up, but not a mixture such as "new
  // content" from a file overwritten and not cut.
  EXPECT_TRUE(content == "old content" || content == "new") << content;
  EXPECT_EQ(ListNames(dir.path()), "f");
}

// Both names lead to one file, so putting a new file in place of one name would part them. The old
// and new texts are 11 bytes each, which lets the write go into the file itself.
TEST(Win32Files, HardLinkedNamesKeepSharingOneContentOfUnchangedLength) {
  const TempDir dir;
  WriteBytes(dir.path() / "a", "old content");
  ASSERT_TRUE(::CreateHardLinkW((dir.path() / "b").c_str(), (dir.path() / "a").c_str(), nullptr));
  EXPECT_TRUE(WriteWholeFile(dir / "a", "new content"));
  EXPECT_EQ(ReadBytes(dir.path() / "a"), "new content");
  EXPECT_EQ(ReadBytes(dir.path() / "b"), "new content");
  // Written in place, a text of another length would pass through states that are neither
  // the old content nor the new one.
  EXPECT_FALSE(WriteWholeFile(dir / "a", "newer and longer"));
  // A shorter text is refused just as a longer one is, and the refusal leaves the 11 bytes as they
  // were.
  EXPECT_FALSE(WriteWholeFile(dir / "a", "new"));
  EXPECT_EQ(ReadBytes(dir.path() / "b"), "new content");
  // Still two names for one file: equal contents alone would not show that the link has survived.
  EXPECT_EQ(LinkCount(dir.path() / "a"), 2u);
  EXPECT_EQ(ListNames(dir.path()), "a b");
}

TEST(Win32Files, PathsAreUtf8AndNotCutAtMaxPath) {
  const TempDir dir;
  // Cyrillic is outside the ANSI code page of an English Windows (and of Wine's default).
  std::string deep = dir.path().u8string();
  while (deep.size() <= MAX_PATH + 20) deep += "\\\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0";
  fs::create_directories(fs::u8path(deep));
  const std::string file = deep + "\\" + kTank;
  // The text has a NUL in the middle, so its size below is 3 + 1 + 4 = 8 bytes; cut at the NUL it
  // would be 3.
  WriteWholeFile(file, "new\0file"s);
  EXPECT_EQ(ReadWholeFile(file), "new\0file"s);
  EXPECT_EQ(platform::RegularFileStamp(file)->size, 8u);
  EXPECT_EQ(platform::ListFiles(deep, "*.ini").names, std::vector<std::string>{kTank});
  WriteWholeFile(file, "again");
  EXPECT_EQ(ReadWholeFile(file), "again");
  EXPECT_EQ(ListNames(fs::u8path(deep)), kTank);
}

TEST(Win32Files, APathThatIsNotUtf8ReachesNoFile) {
  const TempDir dir;
  WriteBytes(dir.path() / "f", "content");
  const std::string latin1 = dir.path().u8string() + "\\\xE9t\xE9.ini";  // Latin-1 "été"
  // In UTF-8, 0xE9 opens a sequence of three bytes, and a t cannot continue it. A conversion that
  // put a substitute character there would create a file under a wrong name, which the listing at
  // the end would show.
  WriteWholeFile(latin1, "text");
  EXPECT_EQ(ReadWholeFile(latin1), "");
  EXPECT_FALSE(platform::Exists(latin1));
  EXPECT_EQ(ListNames(dir.path()), "f");
}

// The same program directory is asked about three times while the place of its copy changes:
// nothing there, then a file, then a directory. Only the last gives a result.
TEST(Win32Files, TheVirtualStoreCopyOfAVirtualizedProgramDirIsFoundOnlyWhereItIsADirectory) {
  const TempDir scratch;
  // Nothing needs to be in the program's folder for its copy to be found.
  const fs::path program_dir = KnownFolder(FOLDERID_ProgramFiles) / scratch.path().filename();
  const TempDir mirrored(VirtualStoreOf(program_dir));
  const fs::path store = mirrored.path() / "App";
  const std::string app = (program_dir / "App").u8string();
  EXPECT_EQ(platform::VirtualStoreDir(app), std::nullopt);

  WriteBytes(store, "a file");
  EXPECT_EQ(platform::VirtualStoreDir(app), std::nullopt);
  // The file has to go first, since a directory cannot be created under a name that is taken.
  fs::remove(store);

  fs::create_directory(store);
  EXPECT_EQ(platform::VirtualStoreDir(app), store.u8string());

  // The copy of a folder that Windows does not virtualize is not looked for, even where a
  // folder is at its place.
  const TempDir unvirtualized_copy(VirtualStoreOf(scratch.path()));
  EXPECT_EQ(platform::VirtualStoreDir(scratch.path().u8string()), std::nullopt);
}

TEST(Win32Files, AVirtualStoreCopyThatIsADirectoryLinkCountsAsWhatItLeadsTo) {
  const TempDir scratch;
  const fs::path program_dir = KnownFolder(FOLDERID_ProgramFiles) / scratch.path().filename();
  const TempDir mirrored(VirtualStoreOf(program_dir));
  const fs::path store = mirrored.path() / "App";
  const std::string app = (program_dir / "App").u8string();
  fs::create_directory(scratch.path() / "target");
  // Wine reports success and makes nothing; Windows refuses a user without the privilege
  // or developer mode.
  if (!::CreateSymbolicLinkW(store.c_str(), (scratch.path() / "target").c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      !fs::exists(fs::symlink_status(store))) {
    GTEST_SKIP() << "no directory link can be made here";
  }
  // The result is the path of the link itself, not that of the directory it leads to.
  EXPECT_EQ(platform::VirtualStoreDir(app), store.u8string());
  fs::remove(scratch.path() / "target");
  // The link is still there but leads nowhere, so it no longer counts as a directory.
  EXPECT_EQ(platform::VirtualStoreDir(app), std::nullopt);
}

// A program directory and where its VirtualStore copies are, if anywhere.
struct StoreCase {
  // Serves as the last part of the test's name, so it must be unique and free of spaces and
  // punctuation.
  const char* name;
  const wchar_t* program_dir;
  // Below the local application data; nullptr where Windows virtualizes nothing.
  const wchar_t* store;
};

class VirtualStorePathOf : public ::testing::TestWithParam<StoreCase> {};

// Works on path text alone: the folders and the local data directory are made up and handed in, so
// the result does not depend on the machine that runs the test.
TEST_P(VirtualStorePathOf, MirrorsAProgramDirOnlyBelowAVirtualizedFolder) {
  // As a system might report them: one relocated to a Cyrillic folder on another drive
  // ("D:\Программы"), one spelt with a trailing separator.
  const std::vector<std::wstring> roots = {
      L"C:\\Program Files", L"C:\\Program Files (x86)", L"C:\\Windows", L"C:\\ProgramData\\",
      L"D:\\\u041F\u0440\u043E\u0433\u0440\u0430\u043C\u043C\u044B"};
  const std::wstring local = L"C:\\Users\\u\\AppData\\Local";
  const std::optional<std::wstring> store =
      platform::VirtualStorePath(GetParam().program_dir, local, roots);
  if (GetParam().store == nullptr) {
    EXPECT_EQ(store, std::nullopt);
  } else {
    EXPECT_EQ(store, local + L"\\" + GetParam().store);
  }
  // The store's own path is spelt the same with or without a final separator.
  EXPECT_EQ(platform::VirtualStorePath(GetParam().program_dir, local + L"\\", roots), store);
}

// A root matches in any letter case, Cyrillic included, but only as whole folder names: C:\Program
// Files-old and C:\ProgramDataApp begin with the letters of a root and still have no copy. The
// root itself counts as inside. The drive must match too, and C:Program Files, with no separator
// after the colon, is relative to the drive's current directory and so matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Dirs, VirtualStorePathOf,
    ::testing::Values(
        StoreCase{"ProgramFiles", L"C:\\Program Files\\App", L"VirtualStore\\Program Files\\App"},
        StoreCase{"ProgramFilesX86", L"C:\\Program Files (x86)\\App",
                  L"VirtualStore\\Program Files (x86)\\App"},
        StoreCase{"Deeper", L"C:\\Program Files\\Vendor\\App\\Bin",
                  L"VirtualStore\\Program Files\\Vendor\\App\\Bin"},
        StoreCase{"Windows", L"C:\\Windows\\App", L"VirtualStore\\Windows\\App"},
        StoreCase{"ProgramData", L"C:\\ProgramData\\App", L"VirtualStore\\ProgramData\\App"},
        StoreCase{"TheFolderItself", L"C:\\Program Files", L"VirtualStore\\Program Files"},
        StoreCase{"OtherLetterCase", L"c:\\PROGRAM FILES (X86)\\App",
                  L"VirtualStore\\PROGRAM FILES (X86)\\App"},
        StoreCase{"CyrillicInOtherCase",
                  L"d:\\\u043F\u0420\u041E\u0413\u0420\u0410\u041C\u041C\u042B\\App",
                  L"VirtualStore\\\u043F\u0420\u041E\u0413\u0420\u0410\u041C\u041C\u042B\\App"},
        StoreCase{"NameThatOnlyBeginsLikeOne", L"C:\\Program Files-old\\App", nullptr},
        StoreCase{"NameThatOnlyBeginsLikeOneWithoutSeparator", L"C:\\ProgramDataApp", nullptr},
        StoreCase{"Elsewhere", L"C:\\Games\\App", nullptr},
        StoreCase{"SameFolderOnAnotherDrive", L"E:\\Program Files\\App", nullptr},
        StoreCase{"DriveRoot", L"C:\\", nullptr},
        StoreCase{"Share", L"\\\\server\\share\\Program Files\\App", nullptr},
        StoreCase{"RelativeToTheDrive", L"C:Program Files\\App", nullptr}),
    [](const ::testing::TestParamInfo<StoreCase>& dir) { return std::string(dir.param.name); });

}  // namespace
}  // namespace datafix
