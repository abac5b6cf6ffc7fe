// The built tool end to end where Windows gives files more than bytes: attributes,
// sharing, 8.3 aliases, hard links and directory names outside the ANSI code page.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <aclapi.h>

#include <filesystem>
#include <memory>
#include <string>

#include "end_to_end.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::EndToEnd;
using testing::kCyrillic;
using testing::kEntry;
using testing::kLatin;
using testing::LinkCount;
using testing::ListNames;
using testing::ReadBytes;
using testing::WriteBytes;

DWORD AttributesOf(const fs::path& path) { return ::GetFileAttributesW(path.c_str()); }

void SetAttributes(const fs::path& path, DWORD attributes) {
  ASSERT_TRUE(::SetFileAttributesW(path.c_str(), attributes)) << path;
}

TEST_F(EndToEnd, LeavesHiddenAndSystemUnitFilesAloneAndKeepsTheAttributesOfWhatItRewrites) {
  const fs::path units = app_ / "Units";
  WriteBytes(units / "hidden.ini", kLatin);
  WriteBytes(units / "system.ini", kLatin);
  WriteBytes(units / "archived.ini", kLatin);
  WriteBytes(app_ / "Re.txt", "old^>>new^_|");
  SetAttributes(units / "hidden.ini", FILE_ATTRIBUTE_HIDDEN);
  SetAttributes(units / "system.ini", FILE_ATTRIBUTE_SYSTEM);
  SetAttributes(units / "archived.ini", FILE_ATTRIBUTE_ARCHIVE);
  SetAttributes(app_ / "Re.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);

  Run();

  EXPECT_EQ(ReadBytes(units / "hidden.ini"), kLatin);
  EXPECT_EQ(ReadBytes(units / "system.ini"), kLatin);
  EXPECT_EQ(ReadBytes(units / "archived.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), "old^>>new^_|" + kEntry);
  EXPECT_EQ(AttributesOf(units / "archived.ini"), DWORD{FILE_ATTRIBUTE_ARCHIVE});
  EXPECT_EQ(AttributesOf(app_ / "Re.txt"), DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE});
  // No temporary file of ours is left, nor one that ReplaceFileW makes under Wine (rf*.tmp).
  EXPECT_EQ(ListNames(units), "archived.ini hidden.ini system.ini");
  EXPECT_EQ(ListNames(app_), "Re.txt Units " + exe_name_);
}

TEST_F(EndToEnd, RestoresWhatAnInterruptedRunLeftCompleteAndRemovesWhatItLeftUnfinished) {
  const fs::path units = app_ / "Units";
  // Complete (".new"), with its target lost: the only copy of the list.
  WriteBytes(app_ / ".datafix-Re.txt-0123abcd.new", "old^>>new^_|");
  WriteBytes(units / "a.ini", kLatin);
  WriteBytes(units / ".datafix-a.ini-89abcdef.tmp", kCyrillic);
  WriteBytes(units / ".datafix-a.ini-76543210.new", kCyrillic);
  WriteBytes(units / ".datafix-b.ini-01234567.new", "b" + kLatin);
  WriteBytes(units / ".datafix-c.ini-01234567.tmp", kLatin);

  Run();

  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), "old^>>new^_|" + kEntry);
  EXPECT_EQ(ReadBytes(units / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(units / "b.ini"), "b" + kCyrillic);
  EXPECT_EQ(ListNames(units), "a.ini b.ini");
  EXPECT_EQ(ListNames(app_), "Re.txt Units " + exe_name_);
}

// A way to keep a file from the tool: protects `path` until the result is destroyed.
struct Protection {
  const char* name;
  std::shared_ptr<void> (*protect)(const fs::path& path);
};

std::shared_ptr<void> MakeReadOnly(const fs::path& path) {
  SetAttributes(path, FILE_ATTRIBUTE_READONLY);
  return nullptr;
}

std::shared_ptr<void> HoldOpenWithoutSharing(const fs::path& path) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path;
  return std::shared_ptr<void>(handle, ::CloseHandle);
}

class ProtectedFiles : public EndToEnd, public ::testing::WithParamInterface<Protection> {};

TEST_P(ProtectedFiles, AreLeftAsTheyAreAndTheRestIsCorrected) {
  const fs::path units = app_ / "Units";
  WriteBytes(units / "a.ini", kLatin);
  WriteBytes(units / "protected.ini", kLatin);
  WriteBytes(app_ / "Re.txt", "old^>>new^_|");
  DWORD unit_attributes = 0;
  DWORD list_attributes = 0;
  {
    const std::shared_ptr<void> unit_guard = GetParam().protect(units / "protected.ini");
    const std::shared_ptr<void> list_guard = GetParam().protect(app_ / "Re.txt");
    unit_attributes = AttributesOf(units / "protected.ini");
    list_attributes = AttributesOf(app_ / "Re.txt");
    Run(testing::User::kCurrent, 3);
    EXPECT_EQ(AttributesOf(units / "protected.ini"), unit_attributes);
    EXPECT_EQ(AttributesOf(app_ / "Re.txt"), list_attributes);
  }

  EXPECT_EQ(ReadBytes(units / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(units / "protected.ini"), kLatin);
  // A list that cannot be read or written keeps its rules.
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), "old^>>new^_|");
  EXPECT_EQ(ListNames(units), "a.ini protected.ini");
  EXPECT_EQ(ListNames(app_), "Re.txt Units " + exe_name_);
}

INSTANTIATE_TEST_SUITE_P(Ways, ProtectedFiles,
                         ::testing::Values(Protection{"ReadOnly", MakeReadOnly},
                                           Protection{"HeldOpenWithoutSharing",
                                                      HoldOpenWithoutSharing}),
                         [](const ::testing::TestParamInfo<Protection>& protection) {
                           return std::string(protection.param.name);
                         });

TEST_F(EndToEnd, LeavesNamesThatMatchOnlyThroughTheir83AliasAlone) {
  const fs::path units = app_ / "Units";
  WriteBytes(units / "a.ini", kLatin);
  // Where the volume makes 8.3 aliases, these get ones ending in ".INI".
  WriteBytes(units / "foo.inix", kLatin);
  WriteBytes(units / "longername.ini_old", kLatin);

  Run();

  EXPECT_EQ(ReadBytes(units / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(units / "foo.inix"), kLatin);
  EXPECT_EQ(ReadBytes(units / "longername.ini_old"), kLatin);
}

TEST_F(EndToEnd, RewritesAHardLinkedUnitFileInPlaceSoThatEveryNameSharesTheFix) {
  WriteBytes(app_ / "Units" / "twin.ini", kLatin);
  ASSERT_TRUE(::CreateHardLinkW((app_ / "twin-elsewhere").c_str(),
                                (app_ / "Units" / "twin.ini").c_str(), nullptr));

  Run();

  EXPECT_EQ(ReadBytes(app_ / "Units" / "twin.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "twin-elsewhere"), kCyrillic);
  EXPECT_EQ(LinkCount(app_ / "twin-elsewhere"), 2u);
}

// Makes `link` a symbolic link to `target` (with SYMBOLIC_LINK_FLAG_DIRECTORY in `flags` for a
// directory); false where none can be made: Wine reports success and makes none, Windows asks
// for developer mode or a privilege.
bool MakeSymbolicLink(const fs::path& link, const fs::path& target, DWORD flags) {
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      !::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    return false;
  }
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Makes `owner` the owner of the link `link` itself; false where this process may not, which
// takes the restore privilege of an administrator.
bool GiveLinkTo(const fs::path& link, WELL_KNOWN_SID_TYPE owner) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  const std::unique_ptr<void, decltype(&::CloseHandle)> token_closer(token, ::CloseHandle);
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!::LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid) ||
      !::AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) ||
      ::GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
    return false;
  }
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(owner, nullptr, sid, &size)) return false;
  const HANDLE file = ::CreateFileW(
      link.c_str(), WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::unique_ptr<void, decltype(&::CloseHandle)> closer(file, ::CloseHandle);
  return ::SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr,
                           nullptr) == ERROR_SUCCESS;
}

// Links that lead from the application directory into `shared`: `Units` itself, and a unit
// file in it. Skips the test where links cannot be made.
class Links : public EndToEnd {
 protected:
  void SetUp() override {
    fs::create_directories(shared_ / "Units");
    WriteBytes(shared_ / "Units" / "a.ini", kLatin);
    WriteBytes(shared_ / "linked.ini", "x" + kLatin);
    fs::remove(app_ / "Units");
    if (!MakeSymbolicLink(app_ / "Units", shared_ / "Units", SYMBOLIC_LINK_FLAG_DIRECTORY) ||
        !MakeSymbolicLink(shared_ / "Units" / "b.ini", shared_ / "linked.ini", 0)) {
      GTEST_SKIP() << "no symbolic link can be made here (Wine makes none)";
    }
  }

  const fs::path shared_ = root_.path() / "shared";
};

TEST_F(Links, OfTheUserWhoRunsTheToolAreFollowedAndStayLinks) {
  Run();

  EXPECT_EQ(ReadBytes(shared_ / "Units" / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(shared_ / "linked.ini"), "x" + kCyrillic);
  EXPECT_NE(
      ::GetFileAttributesW((shared_ / "Units" / "b.ini").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT,
      0u);
}

TEST_F(Links, OfAnotherUserAreNotFollowed) {
  if (!GiveLinkTo(app_ / "Units", WinNetworkServiceSid)) {
    GTEST_SKIP() << "the owner of a link can be set only by an administrator";
  }
  Run(testing::User::kCurrent, 1);
  EXPECT_EQ(ReadBytes(shared_ / "Units" / "a.ini"), kLatin);

  ASSERT_TRUE(fs::remove(app_ / "Units"));
  ASSERT_TRUE(MakeSymbolicLink(app_ / "Units", shared_ / "Units", SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(GiveLinkTo(shared_ / "Units" / "b.ini", WinNetworkServiceSid));
  Run(testing::User::kCurrent, 1);
  EXPECT_EQ(ReadBytes(shared_ / "Units" / "a.ini"), kCyrillic);
  EXPECT_EQ(ReadBytes(shared_ / "linked.ini"), "x" + kLatin);
}

// An application directory named in a script that an English Windows has no ANSI code page
// for, in UTF-8.
struct Script {
  const char* name;
  const char* directory;
};

class NonAnsiDirectory : public EndToEnd, public ::testing::WithParamInterface<Script> {
 protected:
  NonAnsiDirectory() : EndToEnd(GetParam().directory) {}
};

TEST_P(NonAnsiDirectory, IsFoundAndItsFilesCorrected) {
  const fs::path tank = app_ / "Units" / fs::u8path("\xD0\xA2\xD0\xB0\xD0\xBD\xD0\xBA.ini");
  WriteBytes(tank, kLatin);
  WriteBytes(app_ / "Units" / "a.ini", "x" + kLatin);

  Run();

  EXPECT_EQ(ReadBytes(tank), kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "Units" / "a.ini"), "x" + kCyrillic);
  EXPECT_EQ(ReadBytes(app_ / "Re.txt"), kEntry);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, NonAnsiDirectory,
    ::testing::Values(
        Script{"Cyrillic",
               "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB3\xD1\x80\xD0\xB0\xD0\xBC\xD0\xBC\xD0\xB0"},
        Script{"Greek", "\xCE\xA0\xCF\x81\xCF\x8C\xCE\xB3\xCF\x81\xCE\xB1\xCE\xBC\xCE\xBC\xCE\xB1"},
        Script{"Japanese", "\xE3\x83\x97\xE3\x83\xAD\xE3\x82\xB0\xE3\x83\xA9\xE3\x83\xA0"}),
    [](const ::testing::TestParamInfo<Script>& script) { return std::string(script.param.name); });

}  // namespace
}  // namespace datafix
