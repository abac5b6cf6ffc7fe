// How files are read, replaced and listed where POSIX gives them more to them than bytes:
// permissions, owners, extended attributes, links, FIFOs and limits.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "batch/whole_file_batch.h"
#include "platform/content_hash.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/files_posix.h"
#include "support/process.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::GiveToUnprivileged;
using testing::InChildProcess;
using testing::ListNames;
using testing::ReadBytes;
using testing::StatOf;
using testing::TempDir;
using testing::User;
using testing::WriteBytes;

TEST(PosixFiles, AFifoIsNeitherReadNorWrittenAndNothingBlocks) {
  const TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  // Opening a FIFO that no one writes to would wait for ever; the child is killed by the
  // alarm if it does.
  const int status = InChildProcess(User::kCurrent, [&] {
    ::alarm(10);
    return (WriteWholeFile(dir / "fifo", "text") ? 1 : 0) +
           (ReadWholeFile(dir / "fifo").empty() ? 0 : 2);
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo"));
  EXPECT_EQ(ListNames(dir.path()), "fifo");
}

TEST(PosixFiles, AFailedWriteLeavesTheOriginalAndNoTemporaryFile) {
  const TempDir dir;
  const std::string original = "old content that must survive";
  WriteBytes(dir / "f", original);
  const int status = InChildProcess(User::kCurrent, [&] {
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 2;
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return WriteWholeFile(dir / "f", std::string(1000, 'x')) ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadBytes(dir.path() / "f"), original);
  EXPECT_EQ(ListNames(dir.path()), "f");
}

TEST(PosixFiles, ALongerTextIsNotWrittenInPlace) {
  const TempDir dir;
  const std::string original = "0123456789";
  WriteBytes(dir / "a", original);
  fs::create_hard_link(dir.path() / "a", dir.path() / "b");
  EXPECT_FALSE(WriteWholeFile(dir / "a", "a longer text that does not fit"));
  EXPECT_EQ(ReadBytes(dir.path() / "b"), original);
  EXPECT_EQ(ListNames(dir.path()), "a b");
}

TEST(PosixFiles, AFailedWriteInPlaceLeavesEachByteOldOrNewAndSaysSo) {
  const TempDir dir;
  const std::string original = "0123456789";
  const std::string text = "abcdefghij";
  WriteBytes(dir / "a", original);
  fs::create_hard_link(dir.path() / "a", dir.path() / "b");
  // A limit below the file's size fails the write part of the way, as a failing disk would.
  const int status = InChildProcess(User::kCurrent, [&] {
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 2;
    const rlimit limit{original.size() / 2, original.size() / 2};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return WriteWholeFile(dir / "a", text) ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
  const std::string content = ReadBytes(dir.path() / "b");
  ASSERT_EQ(content.size(), original.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    EXPECT_TRUE(content[i] == original[i] || content[i] == text[i])
        << "byte " << i << ": " << content;
  }
  EXPECT_EQ(testing::LinkCount(dir.path() / "a"), 2u);
  EXPECT_EQ(ListNames(dir.path()), "a b");
}

TEST(PosixFiles, AFailedWriteInABatchCostsOnlyThatFile) {
  const TempDir dir;
  WriteBytes(dir / "a", "old a");
  WriteBytes(dir / "b", "old b that must survive");
  WriteBytes(dir / "c", "old c");
  const int status = InChildProcess(User::kCurrent, [&] {
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 2;
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    WholeFileBatch batch;
    batch.Write(dir / "a", "new a");
    batch.Write(dir / "b", std::string(1000, 'x'));
    batch.Write(dir / "c", "new c");
    return batch.Finish() ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadBytes(dir.path() / "a"), "new a");
  EXPECT_EQ(ReadBytes(dir.path() / "b"), "old b that must survive");
  EXPECT_EQ(ReadBytes(dir.path() / "c"), "new c");
  EXPECT_EQ(ListNames(dir.path()), "a b c");
}

// The open files a batch holds must not keep the next file from being written, however few
// descriptors the process may have.
TEST(PosixFiles, ABatchWritesEveryFileWithFewDescriptors) {
  const TempDir dir;
  const int count = 100;
  const int status = InChildProcess(User::kCurrent, [&] {
    const rlimit limit{20, 20};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    WholeFileBatch batch;
    for (int i = 0; i < count; ++i) batch.Write(dir / std::to_string(i), std::to_string(i));
    return batch.Finish() ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(ReadBytes(dir.path() / std::to_string(i)), std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), count);
}

TEST(PosixFiles, AFileTheUserMayNotWriteOrReadStaysUntouched) {
  const TempDir dir;
  WriteBytes(dir / "readonly", "read-only content");
  WriteBytes(dir / "unreadable", "secret content");
  GiveToUnprivileged(dir.path());
  fs::permissions(dir.path() / "readonly", fs::perms::owner_read);
  fs::permissions(dir.path() / "unreadable", fs::perms::owner_write);
  const int status = InChildProcess(User::kUnprivileged, [&] {
    return (WriteWholeFile(dir / "readonly", "replaced") ? 1 : 0) +
           (ReadWholeFile(dir / "unreadable").empty() ? 0 : 2);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadBytes(dir.path() / "readonly"), "read-only content");
  EXPECT_EQ(ListNames(dir.path()), "readonly unreadable");
}

TEST(PosixFiles, AFileInADirectoryTheUserMayNotWriteStaysUntouched) {
  const TempDir dir;
  WriteBytes(dir / "f", "content");
  GiveToUnprivileged(dir.path());
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const int status = InChildProcess(User::kUnprivileged, [&] {
    return (WriteWholeFile(dir / "f", "replaced") ? 1 : 0) +
           (WriteWholeFile(dir / "new", "created") ? 2 : 0);
  });
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "content");
  EXPECT_EQ(ListNames(dir.path()), "f");
}

TEST(PosixFiles, AReplacedFileKeepsItsPermissionsOwnerAndGroup) {
  const TempDir dir;
  WriteBytes(dir / "f", "old");
  GiveToUnprivileged(dir / "f");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0640), 0);
  const struct stat before = StatOf(dir / "f");
  EXPECT_TRUE(WriteWholeFile(dir / "f", "new"));
  const struct stat after = StatOf(dir / "f");
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "new");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

// Whether the file system that holds `dir` keeps extended attributes at all.
bool KeepsExtendedAttributes(const TempDir& dir) {
  WriteBytes(dir / "probe", "");
  const bool keeps = ::setxattr((dir / "probe").c_str(), "user.probe", "1", 1, 0) == 0 ||
                     (errno != ENOTSUP && errno != EOPNOTSUPP);
  fs::remove(dir.path() / "probe");
  return keeps;
}

// Extended attributes that a user or an administrator set on a file, each with a command that
// takes the file's path last.
struct AttributeCase {
  const char* name;
  std::vector<std::vector<std::string>> commands;
  // Only root may set attributes of the trusted and security namespaces.
  bool needs_root;
};

// Names the row in test listings, rather than its commands.
void PrintTo(const AttributeCase& row, std::ostream* out) { *out << row.name; }

class KeptAttributes : public ::testing::TestWithParam<AttributeCase> {};

TEST_P(KeptAttributes, AReplacedFileHasExactlyTheAttributesItHad) {
  const AttributeCase& row = GetParam();
  if (row.needs_root && ::geteuid() != 0) GTEST_SKIP() << "only root may set these attributes";
  const TempDir dir;
  if (!KeepsExtendedAttributes(dir)) GTEST_SKIP() << "the file system keeps no attributes";
  const fs::path file = dir.path() / "f";
  WriteBytes(file, "old");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  for (std::vector<std::string> command : row.commands) {
    command.push_back(file.string());
    ASSERT_EQ(testing::RunCommand(command), 0) << command[0];
  }
  const auto before = testing::ExtendedAttributes(file);
  ASSERT_TRUE(before && !before->empty());
  const struct stat old_st = StatOf(file);

  // Longer: a user who cannot see every attribute writes a text of the same length in place.
  EXPECT_TRUE(WriteWholeFile(dir / "f", "newer"));

  const struct stat new_st = StatOf(file);
  EXPECT_EQ(ReadBytes(file), "newer");
  EXPECT_NE(new_st.st_ino, old_st.st_ino) << "the file was not replaced";
  EXPECT_EQ(testing::ExtendedAttributes(file), before);
  EXPECT_EQ(new_st.st_mode, old_st.st_mode);
  EXPECT_EQ(ListNames(dir.path()), "f");
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptAttributes,
    ::testing::Values(
        AttributeCase{"Acl", {{"setfacl", "-m", "u:65534:rw,g::r"}}, false},
        // The mask narrows the group's entries, and is what the mode's group bits show.
        AttributeCase{
            "AclWithANarrowMask", {{"setfacl", "-m", "u:65534:rw,g:65534:rwx,m::r"}}, false},
        AttributeCase{
            "UserAttributes",
            {{"setfattr", "-n", "user.origin", "-v", "supplier"}, {"setfattr", "-n", "user.empty"}},
            false},
        AttributeCase{
            "AclAndUserAttribute",
            {{"setfacl", "-m", "u:65534:r"}, {"setfattr", "-n", "user.origin", "-v", "supplier"}},
            false},
        AttributeCase{
            "TrustedAttribute", {{"setfattr", "-n", "trusted.datafix", "-v", "kept"}}, true},
        AttributeCase{
            "SecurityAttribute", {{"setfattr", "-n", "security.datafix", "-v", "kept"}}, true}),
    [](const ::testing::TestParamInfo<AttributeCase>& param) {
      return std::string(param.param.name);
    });

TEST(PosixFiles, AnAclKeepsGivingItsAccessAfterARewrite) {
  const TempDir dir;
  if (!KeepsExtendedAttributes(dir)) GTEST_SKIP() << "the file system keeps no attributes";
  WriteBytes(dir / "f", "old");
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0600), 0);
  ASSERT_EQ(testing::RunCommand({"setfacl", "-m", "u:65534:r", dir / "f"}), 0);
  ASSERT_TRUE(WriteWholeFile(dir / "f", "new"));
  const int status = InChildProcess(User::kUnprivileged,
                                    [&] { return ReadWholeFile(dir / "f") == "new" ? 0 : 1; });
  EXPECT_EQ(status, 0);
}

TEST(PosixFiles, ADirectorysDefaultAclIsNotAddedToAFileThatHadNone) {
  const TempDir dir;
  if (!KeepsExtendedAttributes(dir)) GTEST_SKIP() << "the file system keeps no attributes";
  WriteBytes(dir / "plain", "old");
  WriteBytes(dir / "own", "old");
  ASSERT_EQ(::chmod((dir / "plain").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((dir / "own").c_str(), 0600), 0);
  ASSERT_EQ(testing::RunCommand({"setfacl", "-m", "u:65534:r", dir / "own"}), 0);
  // A default that would open every new file in the directory to everyone.
  ASSERT_EQ(testing::RunCommand({"setfacl", "-d", "-m", "u:65534:rwx,o::rwx", dir.path()}), 0);
  const struct stat plain_st = StatOf(dir / "plain");
  const struct stat own_st = StatOf(dir / "own");
  const auto plain_before = testing::ExtendedAttributes(dir / "plain");
  const auto own_before = testing::ExtendedAttributes(dir / "own");

  EXPECT_TRUE(WriteWholeFile(dir / "plain", "new"));
  EXPECT_TRUE(WriteWholeFile(dir / "own", "new"));
  EXPECT_TRUE(WriteWholeFile(dir / "created", "new"));

  EXPECT_EQ(testing::ExtendedAttributes(dir / "plain"), plain_before);
  EXPECT_EQ(testing::ExtendedAttributes(dir / "own"), own_before);
  EXPECT_EQ(StatOf(dir / "plain").st_mode, plain_st.st_mode);
  EXPECT_EQ(StatOf(dir / "own").st_mode, own_st.st_mode);
  // The default does reach a file that the directory did not hold before.
  EXPECT_EQ(testing::ExtendedAttributes(dir / "created")->count("system.posix_acl_access"), 1u);
}

// A file with an attribute that cannot be carried over: a text of its length is written in
// place, keeping the attribute and the file; any other is not written at all.
TEST(PosixFiles, AFileWhoseAttributeCannotBeCarriedOverIsWrittenInPlaceOrLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may set a security attribute";
  const TempDir dir;
  if (!KeepsExtendedAttributes(dir)) GTEST_SKIP() << "the file system keeps no attributes";
  WriteBytes(dir / "f", "old");
  GiveToUnprivileged(dir.path());
  ASSERT_EQ(testing::RunCommand({"setfattr", "-n", "security.datafix", "-v", "kept", dir / "f"}),
            0);
  const std::string identity = testing::FileIdentity(dir.path() / "f");
  // The user may read the attribute, but not give it to a file.
  const int status = InChildProcess(User::kUnprivileged, [&] {
    return (WriteWholeFile(dir / "f", "longer") ? 1 : 0) +
           (WriteWholeFile(dir / "f", "new") ? 0 : 2);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "new");
  EXPECT_EQ(testing::FileIdentity(dir.path() / "f"), identity);
  EXPECT_EQ(ListNames(dir.path()), "f");
  EXPECT_EQ(testing::ExtendedAttributes(dir / "f")->at("security.datafix"), "kept");
}

TEST(PosixFiles, ANewFileGetsTheUsualPermissions) {
  const TempDir dir;
  const mode_t mask = ::umask(022);
  WriteWholeFile(dir / "new", "text");
  ::umask(mask);
  EXPECT_EQ(StatOf(dir / "new").st_mode & 07777, 0644u);
}

TEST(PosixFiles, ALinkStaysALinkAndTheFileItLeadsToGetsTheContent) {
  const TempDir dir;
  fs::create_directory(dir.path() / "real");
  WriteBytes(dir.path() / "real" / "f", "old");
  fs::create_symlink("real/f", dir.path() / "link");
  WriteWholeFile(dir / "link", "new");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "link"), "real/f");
  EXPECT_EQ(ReadBytes(dir.path() / "real" / "f"), "new");
  EXPECT_EQ(ListNames(dir.path() / "real"), "f");
}

TEST(PosixFiles, ADanglingLinkIsLeftAlone) {
  const TempDir dir;
  fs::create_symlink("nowhere", dir.path() / "link");
  WriteWholeFile(dir / "link", "new");
  EXPECT_EQ(ListNames(dir.path()), "link");
  EXPECT_EQ(ReadWholeFile(dir / "link"), "");
}

// The user that User::kUnprivileged runs as, and another one, a co-worker of that user.
constexpr uid_t kUser = 65534;
constexpr uid_t kCoworker = 65533;

// Makes `path` a link to `target` that belongs to `owner`.
void LinkOf(uid_t owner, const std::string& target, const fs::path& path) {
  fs::create_symlink(target, path);
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// A directory at `path` that belongs to `owner`.
void DirectoryOf(uid_t owner, const fs::path& path) {
  fs::create_directory(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

// Links in a directory of root's that every user may write in (01777), around "target",
// root's file that holds "old", and whether writing through them reaches the target.
struct LinkCase {
  const char* name;
  void (*prepare)(const fs::path& dir);
  // The path written, in the directory.
  const char* written;
  User user;
  bool followed;
};

// Names the row in test listings.
void PrintTo(const LinkCase& row, std::ostream* out) { *out << row.name; }

void GiveTargetToUser(const fs::path& dir) {
  ASSERT_EQ(::chown((dir / "target").c_str(), kUser, kUser), 0);
}

const LinkCase kLinkCases[] = {
    {"RootsLinkToRootsFile",
     [](const fs::path& dir) { fs::create_symlink("target", dir / "link"); }, "link",
     User::kCurrent, true},
    {"UsersLinkToTheUsersFile",
     [](const fs::path& dir) {
       GiveTargetToUser(dir);
       LinkOf(kUser, "target", dir / "link");
     },
     "link", User::kCurrent, true},
    {"UsersLinkToRootsFile", [](const fs::path& dir) { LinkOf(kUser, "target", dir / "link"); },
     "link", User::kCurrent, false},
    // Its maker may put anything in its place there.
    {"UsersLinkInTheUsersDirectory",
     [](const fs::path& dir) {
       DirectoryOf(kUser, dir / "home");
       LinkOf(kUser, "../target", dir / "home" / "link");
     },
     "home/link", User::kCurrent, true},
    {"UsersLinkThroughRootsLinkToRootsFile",
     [](const fs::path& dir) {
       fs::create_symlink("target", dir / "roots-link");
       LinkOf(kUser, "roots-link", dir / "link");
     },
     "link", User::kCurrent, false},
    {"UsersLinksAllTheWayToTheUsersFile",
     [](const fs::path& dir) {
       GiveTargetToUser(dir);
       LinkOf(kUser, "target", dir / "users-link");
       LinkOf(kUser, "users-link", dir / "link");
     },
     "link", User::kCurrent, true},
    // Each link on its own would be followed: into the user's directory, and from there.
    {"UsersLinkToTheUsersDirectoryWithALinkToRootsFile",
     [](const fs::path& dir) {
       DirectoryOf(kUser, dir / "home");
       LinkOf(kUser, "../target", dir / "home" / "link");
       LinkOf(kUser, "home", dir / "sub");
     },
     "sub/link", User::kCurrent, false},
    {"UsersLinkRunByTheUser",
     [](const fs::path& dir) {
       GiveTargetToUser(dir);
       LinkOf(kUser, "target", dir / "link");
     },
     "link", User::kUnprivileged, true},
    {"CoworkersLinkToTheUsersFileRunByTheUser",
     [](const fs::path& dir) {
       GiveTargetToUser(dir);
       DirectoryOf(kUser, dir / "home");
       LinkOf(kCoworker, "../target", dir / "home" / "link");
     },
     "home/link", User::kUnprivileged, false},
};

class Links : public ::testing::TestWithParam<LinkCase> {};

TEST_P(Links, AreFollowedOnlyWhereTheirMakerGainsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give links to other users";
  const LinkCase& row = GetParam();
  const TempDir root;
  const fs::path dir = root.path() / "app";
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  WriteBytes(dir / "target", "old");
  row.prepare(dir);
  const std::string names = ListNames(dir);
  const std::string written = (dir / row.written).string();

  const int status = InChildProcess(row.user, [&] {
    const bool stamped = platform::RegularFileStamp(written).has_value();
    const bool replaced = WriteWholeFile(written, "new");
    return (stamped ? 1 : 0) | (replaced ? 2 : 0);
  });

  EXPECT_EQ(status, row.followed ? 3 : 0);
  EXPECT_EQ(ReadBytes(dir / "target"), row.followed ? "new" : "old");
  EXPECT_TRUE(fs::is_symlink(written));
  EXPECT_EQ(ListNames(dir), names);
}

INSTANTIATE_TEST_SUITE_P(Table, Links, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(PosixFiles, ListsALinkThatMayNotBeFollowedSoThatReadingItFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give links to other users";
  const TempDir root;
  const fs::path dir = root.path() / "app";
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  WriteBytes(dir / "roots.txt", "root's");
  WriteBytes(dir / "users.txt", "user's");
  ASSERT_EQ(::chown((dir / "users.txt").c_str(), kUser, kUser), 0);
  LinkOf(kUser, "roots.txt", dir / "a.ini");
  LinkOf(kUser, "nowhere", dir / "b.ini");
  LinkOf(kUser, "users.txt", dir / "c.ini");
  fs::create_directory(dir / "roots");
  WriteBytes(dir / "roots" / "x.ini", "root's");
  DirectoryOf(kUser, dir / "users");
  WriteBytes(dir / "users" / "y.ini", "user's");
  ASSERT_EQ(::chown((dir / "users" / "y.ini").c_str(), kUser, kUser), 0);
  LinkOf(kUser, "roots", dir / "planted");
  LinkOf(kUser, "users", dir / "own");

  platform::Listing listing = platform::ListFiles(dir.string(), "*.ini");
  std::sort(listing.names.begin(), listing.names.end());
  EXPECT_EQ(listing.names, (std::vector<std::string>{"a.ini", "c.ini"}));
  EXPECT_TRUE(listing.complete);
  platform::FileStamp stamp;
  EXPECT_EQ(ReadFileAndStamp((dir / "a.ini").string(), &stamp), std::nullopt);
  EXPECT_EQ(ReadFileAndStamp((dir / "c.ini").string(), &stamp), "user's");

  listing = platform::ListFiles((dir / "planted").string(), "*.ini");
  EXPECT_TRUE(listing.names.empty());
  EXPECT_FALSE(listing.complete);
  listing = platform::ListFiles((dir / "own").string(), "*.ini");
  EXPECT_EQ(listing.names, std::vector<std::string>{"y.ini"});
  EXPECT_TRUE(listing.complete);
}

TEST(PosixFiles, HardLinkedNamesKeepSharingOneContentOfUnchangedLength) {
  const TempDir dir;
  WriteBytes(dir / "a", "old content");
  fs::create_hard_link(dir.path() / "a", dir.path() / "b");
  EXPECT_TRUE(WriteWholeFile(dir / "a", "new content"));
  EXPECT_EQ(ReadBytes(dir.path() / "a"), "new content");
  EXPECT_EQ(ReadBytes(dir.path() / "b"), "new content");
  // Written in place, a text of another length would pass through states that are neither
  // the old content nor the new one.
  EXPECT_FALSE(WriteWholeFile(dir / "a", "newer and longer"));
  EXPECT_FALSE(WriteWholeFile(dir / "a", "new"));
  EXPECT_EQ(ReadBytes(dir.path() / "b"), "new content");
  EXPECT_EQ(fs::hard_link_count(dir.path() / "a"), 2u);
  EXPECT_EQ(ListNames(dir.path()), "a b");
}

// "x" and 100 two-byte letters: 201 bytes, too long to stand whole in a temporary file's name,
// with byte 160 inside a letter.
std::string LongName() {
  std::string name = "x";
  for (int letter = 0; letter < 100; ++letter) name += "\xD0\xB4";
  return name;
}

// What stands for LongName() in the names of its temporary files: its first 159 bytes (the
// 160th would split a letter), "~" and its 64-bit FNV-1a hash. Windows names them alike.
std::string LongNameStem() { return LongName().substr(0, 159) + "~80729160d70967a7"; }

// The names in `dir` that match the fnmatch pattern `pattern`.
int CountMatches(const fs::path& dir, const std::string& pattern) {
  int count = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (::fnmatch(pattern.c_str(), entry.path().filename().c_str(), 0) == 0) ++count;
  }
  return count;
}

TEST(PosixFiles, NamesTemporaryFilesAfterTheirTargetsAndNeverTheirContent) {
  const TempDir dir;
  WriteBytes(dir / "Re.txt", "old list");
  WholeFileBatch batch;
  // Longer, as a list grows: a user who cannot see every attribute writes a text of the same
  // length in place.
  batch.Write(dir / "Re.txt", "new longer list");
  batch.Write(dir / "t.ini", "PIN=4711");
  batch.Write(dir / LongName(), "new");
  std::string random;
  for (int digit = 0; digit < 8; ++digit) random += "[0-9a-f]";
  const std::string tail = "-" + random + ".tmp";
  EXPECT_EQ(CountMatches(dir.path(), ".datafix-Re.txt" + tail), 1);
  EXPECT_EQ(CountMatches(dir.path(), ".datafix-t.ini" + tail), 1);
  EXPECT_EQ(CountMatches(dir.path(), ".datafix-" + LongNameStem() + tail), 1);
  EXPECT_TRUE(batch.Finish());
  EXPECT_EQ(ListNames(dir.path()), "Re.txt t.ini " + LongName());
  EXPECT_EQ(ReadBytes(dir.path() / "Re.txt"), "new longer list");
}

// A temporary file that an earlier run left beside the target "t.ini", holding "new", on a
// file system whose replacing rename never leaves the name empty, and what a later run's
// clean-up must make of it.
struct Leftover {
  const char* name;
  std::string staging;
  // What is at the target's name: "" nothing, "file" a file holding "old", "link" a link
  // that leads nowhere.
  std::string target;
  // Whether a running replacement still holds it.
  bool held;
  // Everything in the directory afterwards, and what "t.ini" then holds ("" when no file).
  std::string names_after;
  std::string content_after;
  // The targets that the clean-up says a leftover that stays may hold.
  std::vector<std::string> waiting;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const Leftover& row, std::ostream* out) { *out << row.name; }

class AbandonedStaging : public ::testing::TestWithParam<Leftover> {};

TEST_P(AbandonedStaging, IsRemovedOrPutInPlaceUnlessARunHoldsIt) {
  const Leftover& row = GetParam();
  const TempDir dir;
  WriteBytes(dir.path() / row.staging, "new");
  if (row.target == "file") WriteBytes(dir / "t.ini", "old");
  if (row.target == "link") fs::create_symlink("nowhere", dir.path() / "t.ini");
  std::vector<std::string> waiting;
  if (row.held) {
    // As a run that is writing it holds it.
    platform::File held(::open((dir.path() / row.staging).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.IsOpen());
    ASSERT_EQ(::flock(static_cast<int>(held.handle()), LOCK_EX), 0);
    waiting = platform::SettleLeftovers(dir.path().string());
  } else {
    waiting = platform::SettleLeftovers(dir.path().string());
  }
  EXPECT_EQ(ListNames(dir.path()), row.names_after);
  EXPECT_EQ(waiting, row.waiting);
  if (!row.content_after.empty()) {
    EXPECT_EQ(ReadBytes(dir.path() / "t.ini"), row.content_after);
  }
  if (row.target == "link") {
    EXPECT_TRUE(fs::is_symlink(dir.path() / "t.ini"));
  }
}

const char kWritten[] = ".datafix-t.ini-0123abcd.tmp";
const char kComplete[] = ".datafix-t.ini-0123abcd.new";
// As earlier versions named it on Linux, with a hash of "new" (the content it holds).
const char kNamedForContent[] = ".datafix-t.ini-0123abcd-5c7d6e4f8a9b0c1d.tmp";

INSTANTIATE_TEST_SUITE_P(
    Table, AbandonedStaging,
    ::testing::Values(
        Leftover{"TargetThereWhileWritten", kWritten, "file", false, "t.ini", "old", {}},
        Leftover{"TargetThereOnceComplete", kComplete, "file", false, "t.ini", "old", {}},
        Leftover{"TargetALinkThatLeadsNowhere", kComplete, "link", false, "t.ini", "", {}},
        // Marked complete where a rename may lose its target (the folder since copied here):
        // the rename lost it, whatever file system the file is found on.
        Leftover{"TargetGoneOnceComplete", kComplete, "", false, "t.ini", "new", {}},
        // Removed on purpose: here a rename never loses a target, and an earlier version named
        // its files for their content on every file system.
        Leftover{"TargetGoneWhileWritten", kWritten, "", false, "", "", {}},
        Leftover{"TargetGoneNamedForItsContent", kNamedForContent, "", false, "", "", {}},
        Leftover{
            "TargetThereNamedForItsContent", kNamedForContent, "file", false, "t.ini", "old", {}},
        Leftover{"HeldWhileWritten",
                 kWritten,
                 "file",
                 true,
                 std::string(kWritten) + " t.ini",
                 "old",
                 {"t.ini"}},
        Leftover{"HeldOnceComplete", kComplete, "", true, kComplete, "", {"t.ini"}},
        Leftover{
            "HeldNamedForItsContent", kNamedForContent, "", true, kNamedForContent, "", {"t.ini"}},
        // Its target cannot be told from a shortened name.
        Leftover{"ShortenedNameOnceComplete",
                 ".datafix-" + LongNameStem() + "-0123abcd.new",
                 "",
                 false,
                 "",
                 "",
                 {}}),
    [](const ::testing::TestParamInfo<Leftover>& param) { return std::string(param.param.name); });

TEST(PosixFiles, ReplacesAFileWithCoarseTimesOnlyWhenEveryByteIsAsRead) {
  // Several megabytes and not a whole number of the hash's blocks or of the pieces read, so
  // that the file is read back in pieces; one byte changed in the middle, or the last one
  // missing, must tell, even with the stamp the file has now.
  std::string content(3 * 1024 * 1024 + 13, '\0');
  for (std::size_t at = 0; at < content.size(); ++at) content[at] = static_cast<char>(at * 7919);
  std::string changed = content;
  changed[changed.size() / 2] ^= 1;
  std::string cut = content.substr(0, content.size() - 1);
  for (const std::string* there : {&content, &changed, &cut}) {
    const TempDir dir;
    WriteBytes(dir / "t.ini", *there);
    std::optional<platform::FileStamp> stamp = platform::RegularFileStamp(dir / "t.ini");
    ASSERT_TRUE(stamp);
    stamp->coarse = true;
    stamp->content = platform::HashOfContent(content);
    const bool replaced = WriteWholeFile(dir / "t.ini", "new", stamp);
    EXPECT_EQ(replaced, there == &content);
    EXPECT_EQ(ReadBytes(dir.path() / "t.ini"), replaced ? "new" : *there);
    EXPECT_EQ(ListNames(dir.path()), "t.ini");
  }
}

TEST(PosixFiles, LeavesNamesThatOnlyLookLikeTemporaryFilesAlone) {
  const TempDir dir;
  const std::string too_long = ".datafix-" + std::string(170, 'x') + "-0123abcd.new";
  for (const std::string& name : std::vector<std::string>{
           ".datafix-abc.tmp", ".datafix-AbC123.tmp", ".datafix-t.ini-0123ABCD.new",
           ".datafix-t.ini-0123abc.new", ".datafix--0123abcd.new", ".datafix-t.ini-0123abcd.bak",
           "datafix-t.ini-0123abcd.new", ".datafix-t.ini-0123abcd-0123456789ABCDEF.tmp",
           ".datafix-t.ini-0123abcd-0123456789abcde.tmp",
           ".datafix-t.ini-0123abcd-0123456789abcdef.new", too_long}) {
    WriteBytes(dir.path() / name, "x");
  }
  fs::create_directory(dir.path() / ".datafix-d.ini-0123abcd.new");
  fs::create_symlink("nowhere", dir.path() / ".datafix-l.ini-0123abcd.new");
  const std::string before = ListNames(dir.path());
  platform::SettleLeftovers(dir.path().string());
  EXPECT_EQ(ListNames(dir.path()), before);
}

TEST(PosixFiles, ListsOnlyVisibleRegularFilesMatchingThePatternInAnyCase) {
  const TempDir dir;
  for (const char* name : {"a.ini", "B.INI", "c.Ini", "d.ini.bak", "e.txt", ".hidden.ini", "ini"}) {
    WriteBytes(dir / name, "x");
  }
  fs::create_directory(dir.path() / "sub.ini");
  WriteBytes(dir.path() / "sub.ini" / "inner.ini", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo.ini").c_str(), 0666), 0);
  fs::create_symlink("a.ini", dir.path() / "link.ini");
  fs::create_symlink("nowhere", dir.path() / "dangling.ini");
  platform::Listing listing = platform::ListFiles(dir.path().string(), "*.ini");
  std::sort(listing.names.begin(), listing.names.end());
  EXPECT_EQ(listing.names, (std::vector<std::string>{"B.INI", "a.ini", "c.Ini", "link.ini"}));
  EXPECT_TRUE(listing.complete);
  // Nothing, or no directory, to list: nothing is left out.
  for (const char* missing : {"missing", "a.ini", "dangling.ini"}) {
    listing = platform::ListFiles(dir / missing, "*.ini");
    EXPECT_TRUE(listing.names.empty() && listing.complete) << missing;
  }
}

}  // namespace
}  // namespace datafix
