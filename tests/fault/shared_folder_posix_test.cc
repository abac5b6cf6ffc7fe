// An application folder that several accounts share: whoever runs the tool, a file keeps its
// owner, group, mode, ACL, flags and attributes, so that no run lets anyone in who could not
// use the file before, nor shuts its owner out. Also what another program or a second run does
// to the files meanwhile. As root, with users and a group of the test's own, each run through
// setpriv as one of them.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fault/application_posix.h"
#include "support/files.h"
#include "support/files_posix.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::Application;
using testing::Corrected;
using testing::kLatinSymbol;
using testing::kRuleEntry;
using testing::ReadBytes;
using testing::StatOf;
using testing::TempDir;

// Who runs the tool or owns a file: alice and bob share the group rvg, carol is in none of
// theirs; each has a group of their own.
enum class Who { kRoot, kAlice, kBob, kCarol };

// The group a file is in: its owner's own, rvg, or alice's own.
enum class Group { kOwners, kRvg, kAlices };

// The test's users and group, made with names of their own for this process and removed once
// the suite is done.
class Accounts {
 public:
  Accounts() : tag_("dfx" + std::to_string(::getpid())) {
    made_ = Succeeds({"groupadd", Name("rvg")});
    for (const char* user : {"alice", "bob", "carol"}) {
      const std::vector<std::string> groups = user == std::string("carol")
                                                  ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"-G", Name("rvg")};
      std::vector<std::string> command = {"useradd", "-M", "-U", "-s", "/usr/sbin/nologin"};
      command.insert(command.end(), groups.begin(), groups.end());
      command.push_back(Name(user));
      made_ = Succeeds(command) && made_;
    }
  }
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;
  ~Accounts() {
    for (const char* user : {"alice", "bob", "carol"}) Succeeds({"userdel", Name(user)});
    Succeeds({"groupdel", Name("rvg")});
  }

  bool made() const { return made_; }

  // The account name that stands for `who` here.
  std::string Name(const std::string& who) const { return tag_ + who; }
  std::string Name(Who who) const {
    static const char* const kNames[] = {"root", "alice", "bob", "carol"};
    return who == Who::kRoot ? "root" : Name(kNames[static_cast<int>(who)]);
  }

  uid_t Uid(Who who) const {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(1 << 16);
    const bool known =
        ::getpwnam_r(Name(who).c_str(), &entry, buffer.data(), buffer.size(), &found) == 0;
    return known && found != nullptr ? found->pw_uid : 0;
  }
  gid_t Gid(Group group, Who owner) const {
    const std::string name = group == Group::kRvg      ? Name("rvg")
                             : group == Group::kAlices ? Name(Who::kAlice)
                                                       : Name(owner);
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(1 << 16);
    const bool known =
        ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0;
    return known && found != nullptr ? found->gr_gid : 0;
  }

  // Runs `program` as `who`, with that user's groups; its exit status.
  int Run(const fs::path& program, Who who) const {
    if (who == Who::kRoot) return testing::RunCommand({program.string()});
    return testing::RunCommand({"setpriv", "--reuid=" + Name(who), "--regid=" + Name(who),
                                "--init-groups", program.string()});
  }

 private:
  // Runs `command`, tried again for a while where another test's holds the account files'
  // lock; whether it succeeded.
  static bool Succeeds(const std::vector<std::string>& command) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (testing::RunCommand(command) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string tag_;
  bool made_ = false;
};

// The accounts of the whole suite.
Accounts* accounts = nullptr;

class AccountsTest {
 public:
  static void SetUpAccounts() {
    if (::geteuid() == 0 && accounts == nullptr) accounts = new Accounts;
  }
  static void TearDownAccounts() {
    delete accounts;
    accounts = nullptr;
  }
  // Whether the accounts could be made: only root may.
  static bool Ready() { return accounts != nullptr; }
};

// What a file is beyond its bytes: what decides who may use it, and which file it is.
struct Identity {
  ino_t inode;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::map<std::string, std::string> attributes;
  struct timespec modified;
};

Identity IdentityOf(const fs::path& path) {
  const struct stat st = StatOf(path);
  return {st.st_ino,
          st.st_uid,
          st.st_gid,
          st.st_mode,
          testing::ExtendedAttributes(path).value_or(std::map<std::string, std::string>()),
          st.st_mtim};
}

// One file of the shared folder and who runs the tool there.
struct SharedCase {
  const char* name;
  // "Units/a.ini" or "Re.txt".
  const char* path;
  Who owner;
  Group group;
  mode_t mode;
  // An ACL entry for setfacl -m ("u:carol:rw", carol standing for the test's name), or none.
  const char* acl;
  Who runner;
  // Whether the file holds what the tool corrects (a mistyped symbol, a list without the rule).
  bool needs_change;
  int status;
  // Whether the file gets its new content, and whether it stays the very file it was.
  bool changed;
  bool same_file;
};

void PrintTo(const SharedCase& row, std::ostream* out) { *out << row.name; }

class SharedFolder : public ::testing::TestWithParam<SharedCase>, public AccountsTest {
 public:
  static void SetUpTestSuite() { SetUpAccounts(); }
  static void TearDownTestSuite() { TearDownAccounts(); }
};

TEST_P(SharedFolder, NoRunWidensAccessOrTakesAFileFromItsOwner) {
  if (!Ready()) GTEST_SKIP() << "only root may make the users of a shared folder";
  ASSERT_TRUE(accounts->made());
  const SharedCase& row = GetParam();
  const std::string path = row.path;
  const bool unit_file = path == "Units/a.ini";
  const std::string unit = "Load=" + kLatinSymbol;
  const std::string list = "old^>>new^_|";
  const std::string before = !row.needs_change ? (unit_file ? "Load=1" : list + kRuleEntry)
                             : unit_file       ? unit
                                               : list;
  const std::string after = !row.changed ? before : unit_file ? Corrected(unit) : list + kRuleEntry;
  testing::Fixture fixture;
  // The other file needs nothing, and is root's.
  fixture.files["Units/a.ini"] =
      unit_file ? testing::FileStates{before, after} : testing::FileStates{"Load=1", "Load=1"};
  fixture.files["Re.txt"] = unit_file ? testing::FileStates{list + kRuleEntry, list + kRuleEntry}
                                      : testing::FileStates{before, after};
  const TempDir root;
  fs::permissions(root.path(), fs::perms::all);
  const Application app(root.path() / "app", fixture);
  // Everyone may create and rename files in it, as in a folder shared carelessly.
  fs::permissions(app.dir(), fs::perms::all);
  fs::permissions(app.dir() / "Units", fs::perms::all);
  const fs::path file = app.dir() / path;
  ASSERT_EQ(::chown(file.c_str(), accounts->Uid(row.owner), accounts->Gid(row.group, row.owner)),
            0);
  ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
  if (row.acl != nullptr) {
    std::string entry = row.acl;
    entry.replace(entry.find("carol"), 5, accounts->Name(Who::kCarol));
    ASSERT_EQ(testing::RunCommand({"setfacl", "-m", entry, file.string()}), 0);
  }
  const Identity old = IdentityOf(file);

  EXPECT_EQ(accounts->Run(app.dir() / "datafix", row.runner), row.status);

  const Identity now = IdentityOf(file);
  EXPECT_EQ(ReadBytes(file), after);
  EXPECT_EQ(now.uid, old.uid);
  EXPECT_EQ(now.gid, old.gid);
  EXPECT_EQ(now.mode, old.mode);
  EXPECT_EQ(now.attributes, old.attributes);
  if (row.same_file) {
    EXPECT_EQ(now.inode, old.inode);
  }
  if (!row.changed) {
    EXPECT_EQ(now.modified.tv_sec, old.modified.tv_sec);
    EXPECT_EQ(now.modified.tv_nsec, old.modified.tv_nsec);
  }
  EXPECT_TRUE(app.NothingElse());
}

constexpr mode_t kGroupMay = 0664;
constexpr mode_t kGroupAlone = 0660;

INSTANTIATE_TEST_SUITE_P(
    Table, SharedFolder,
    ::testing::Values(
        // carol may write through the ACL alone: she can give a new file neither alice nor
        // rvg, so the file is written in place.
        SharedCase{"UnitFileThroughAnAclEntry", "Units/a.ini", Who::kAlice, Group::kRvg,
                   kGroupAlone, "u:carol:rw", Who::kCarol, true, 0, true, true},
        SharedCase{"UnitFileThroughTheGroup", "Units/a.ini", Who::kAlice, Group::kRvg, kGroupMay,
                   nullptr, Who::kBob, true, 0, true, true},
        SharedCase{"UnitFileNeedingNothing", "Units/a.ini", Who::kAlice, Group::kRvg, kGroupMay,
                   "u:carol:r", Who::kBob, false, 0, false, true},
        // A write would take the set-group-ID bit away: left as it is.
        SharedCase{"UnitFileWithTheSetGroupIdBit", "Units/a.ini", Who::kAlice, Group::kRvg,
                   S_ISGID | kGroupMay, nullptr, Who::kBob, true, 1, false, true},
        SharedCase{"UnitFileTheRunnerMayNotWrite", "Units/a.ini", Who::kAlice, Group::kRvg, 0644,
                   nullptr, Who::kBob, true, 1, false, true},
        // Root gives a new file any owner; it is replaced, with everything it had.
        SharedCase{"UnitFileCorrectedByRoot", "Units/a.ini", Who::kAlice, Group::kRvg, kGroupAlone,
                   "u:carol:rw", Who::kRoot, true, 0, true, false},
        // A list grows: it can only be replaced, and a new file would be bob's or carol's.
        SharedCase{"ListOfAnotherOwner", "Re.txt", Who::kAlice, Group::kRvg, kGroupMay, nullptr,
                   Who::kBob, true, 2, false, true},
        SharedCase{"ListThroughAnAclEntry", "Re.txt", Who::kAlice, Group::kRvg, kGroupAlone,
                   "u:carol:rw", Who::kCarol, true, 2, false, true},
        // bob's own list in a group of his: the new file gets it.
        SharedCase{"OwnListInASharedGroup", "Re.txt", Who::kBob, Group::kRvg, kGroupMay, nullptr,
                   Who::kBob, true, 0, true, false},
        // bob's own list in alice's group, which he is not in: no file of his may have it.
        SharedCase{"OwnListInAnotherUsersGroup", "Re.txt", Who::kBob, Group::kAlices, kGroupMay,
                   nullptr, Who::kBob, true, 2, false, true},
        SharedCase{"ListCorrectedByRoot", "Re.txt", Who::kAlice, Group::kRvg, kGroupAlone,
                   "u:carol:rw", Who::kRoot, true, 0, true, false}),
    [](const ::testing::TestParamInfo<SharedCase>& param) { return param.param.name; });

// Flags and attributes that a file carries and that a new file in its place would not get.
struct KeptCase {
  const char* name;
  // A command that takes the file's path last.
  std::vector<std::string> command;
  Who runner;
  bool needs_change;
};

void PrintTo(const KeptCase& row, std::ostream* out) { *out << row.name; }

class KeptOnAFile : public ::testing::TestWithParam<KeptCase>, public AccountsTest {
 public:
  static void SetUpTestSuite() { SetUpAccounts(); }
  static void TearDownTestSuite() { TearDownAccounts(); }
};

// The inode flags of the file at `path` (what lsattr shows); nothing where it cannot tell.
std::optional<int> Flags(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  const bool told = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return told ? std::optional<int>(flags) : std::nullopt;
}

TEST_P(KeptOnAFile, AUnitFileKeepsItsFlagsAndAttributesWhoeverRunsTheTool) {
  if (!Ready()) GTEST_SKIP() << "only root may make the users of a shared folder";
  ASSERT_TRUE(accounts->made());
  const KeptCase& row = GetParam();
  const std::string unit = row.needs_change ? "Load=" + kLatinSymbol : "Load=1";
  testing::Fixture fixture;
  fixture.files["Units/a.ini"] = {unit, Corrected(unit)};
  fixture.files["Re.txt"] = {kRuleEntry, kRuleEntry};
  const TempDir root;
  fs::permissions(root.path(), fs::perms::all);
  const Application app(root.path() / "app", fixture);
  const fs::path file = app.dir() / "Units/a.ini";
  // alice's own folder and file.
  const uid_t alice = accounts->Uid(Who::kAlice);
  const gid_t group = accounts->Gid(Group::kOwners, Who::kAlice);
  for (const fs::path& path : {app.dir(), app.dir() / "Units", file}) {
    ASSERT_EQ(::chown(path.c_str(), alice, group), 0);
  }
  std::vector<std::string> command = row.command;
  command.push_back(file.string());
  if (testing::RunCommand(command) != 0) {
    GTEST_SKIP() << "the file system takes no " << row.command[0] << " " << row.command[1];
  }
  const Identity old = IdentityOf(file);
  const std::optional<int> flags = Flags(file);
  ASSERT_TRUE(flags);

  EXPECT_EQ(accounts->Run(app.dir() / "datafix", row.runner), 0);

  const Identity now = IdentityOf(file);
  EXPECT_EQ(ReadBytes(file), Corrected(unit));
  EXPECT_EQ(Flags(file), flags);
  EXPECT_EQ(now.attributes, old.attributes);
  EXPECT_EQ(now.inode, old.inode);
  EXPECT_EQ(now.uid, old.uid);
  EXPECT_EQ(now.gid, old.gid);
  EXPECT_EQ(now.mode, old.mode);
  EXPECT_TRUE(app.NothingElse());
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptOnAFile,
    ::testing::Values(KeptCase{"NoDumpNeedingNothing", {"chattr", "+d"}, Who::kAlice, false},
                      KeptCase{"NoAtimeNeedingNothing", {"chattr", "+A"}, Who::kAlice, false},
                      KeptCase{"TrustedNeedingNothing",
                               {"setfattr", "-n", "trusted.origin", "-v", "x"},
                               Who::kAlice,
                               false},
                      KeptCase{"NoDumpCorrectedByTheOwner", {"chattr", "+d"}, Who::kAlice, true},
                      // Root could give a new file the owner, but not the flag: written in place.
                      KeptCase{"NoDumpCorrectedByRoot", {"chattr", "+d"}, Who::kRoot, true},
                      // The owner cannot even see it: written in place.
                      KeptCase{"TrustedCorrectedByTheOwner",
                               {"setfattr", "-n", "trusted.origin", "-v", "x"},
                               Who::kAlice,
                               true}),
    [](const ::testing::TestParamInfo<KeptCase>& param) { return param.param.name; });

}  // namespace
}  // namespace datafix
