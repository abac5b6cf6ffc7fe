// How files are read, replaced and listed where POSIX gives them more to them than bytes:
// permissions, owners, links, FIFOs and limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "support/files.h"
#include "support/files_posix.h"
#include "support/process.h"
#include "textfile/textfile.h"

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

// Both calls run in a child process, since an open that blocked here would hang the whole test
// program. The child returns 0 only if reading the FIFO gives an empty text.
TEST(PosixFiles, AFifoIsNeitherReadNorWrittenAndNothingBlocks) {
  const TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  // Opening a FIFO that no one writes to would wait for ever; the child is killed by the
  // alarm if it does.
  const int status = InChildProcess(User::kCurrent, [&] {
    ::alarm(10);
    WriteWholeFile(dir / "fifo", "text");
    return ReadWholeFile(dir / "fifo").empty() ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // Still a FIFO, so the write has not renamed a regular file over it. The listing then shows that
  // no temporary file was left beside it.
  EXPECT_TRUE(fs::is_fifo(dir.path() / "fifo"));
  EXPECT_EQ(ListNames(dir.path()), "fifo");
}

// The limit is set in a child because a process without privileges cannot raise a hard limit
// again, and later tests would inherit it. The exit code 2 tells a failed setup from a finished
// run.
TEST(PosixFiles, AFailedWriteLeavesTheOriginalAndNoTemporaryFile) {
  const TempDir dir;
  const std::string original = "old content that must survive";
  WriteBytes(dir / "f", original);
  const int status = InChildProcess(User::kCurrent, [&] {
    // SIGXFSZ kills a process that writes past its size limit unless it is ignored. Ignored, the
    // write fails with EFBIG, and the code under test gets to clean up after it.
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 2;
    // No file may grow past 100 bytes, so the 1000 bytes of new content cannot be written whole.
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    WriteWholeFile(dir / "f", std::string(1000, 'x'));
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadBytes(dir.path() / "f"), original);
  EXPECT_EQ(ListNames(dir.path()), "f");
}

// The second name rules out a replacement: a rename over "a" would leave "b" on the old file and
// split the two.
TEST(PosixFiles, AFailedWriteInPlaceLeavesEveryOldByte) {
  const TempDir dir;
  const std::string original = "0123456789";
  WriteBytes(dir / "a", original);
  fs::create_hard_link(dir.path() / "a", dir.path() / "b");
  // The file may grow no further, as on a full disk: the longer text cannot fit.
  const int status = InChildProcess(User::kCurrent, [&] {
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return 2;
    // Soft and hard limit are the 10 bytes the file already holds, so those may be overwritten but
    // not one byte added.
    const rlimit limit{original.size(), original.size()};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    WriteWholeFile(dir / "a", "a longer text that does not fit");
    return 0;
  });
  EXPECT_EQ(status, 0);
  // Read through the name that was not passed to the write, so this looks at the file both names
  // share.
  EXPECT_EQ(ReadBytes(dir.path() / "b"), original);
  EXPECT_EQ(ListNames(dir.path()), "a b");
}

// The failing file stands between two that fit the limit of 100 bytes, so the test shows both that
// "a" is not undone by the failure and that "c" is still written after it.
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
    // The files are looked at only after Finish has returned; what the batch still holds open or
    // unfinished before that is not tested.
    batch.Finish();
    return 0;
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
    // The 20 include the descriptors the child already has, such as its standard streams. A batch
    // that kept one open for each of the 100 files would run out long before the end.
    const rlimit limit{20, 20};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    WholeFileBatch batch;
    for (int i = 0; i < count; ++i) batch.Write(dir / std::to_string(i), std::to_string(i));
    batch.Finish();
    return 0;
  });
  EXPECT_EQ(status, 0);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(ReadBytes(dir.path() / std::to_string(i)), std::to_string(i));
  }
  // The iterator skips only "." and "..", so a hidden temporary file left behind would raise the
  // count above 100.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), count);
}

// Root passes permission checks whatever the mode says, so the child has to run as the
// unprivileged user for the modes to mean anything.
TEST(PosixFiles, AFileTheUserMayNotWriteOrReadStaysUntouched) {
  const TempDir dir;
  WriteBytes(dir / "readonly", "read-only content");
  WriteBytes(dir / "unreadable", "secret content");
  GiveToUnprivileged(dir.path());
  // This sets the whole mode rather than adding a bit: "readonly" becomes 0400 and "unreadable"
  // 0200. A rename needs write permission on the directory only, so the read-only mode of the file
  // has to be honoured by the code itself.
  fs::permissions(dir.path() / "readonly", fs::perms::owner_read);
  fs::permissions(dir.path() / "unreadable", fs::perms::owner_write);
  const int status = InChildProcess(User::kUnprivileged, [&] {
    WriteWholeFile(dir / "readonly", "replaced");
    return ReadWholeFile(dir / "unreadable").empty() ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadBytes(dir.path() / "readonly"), "read-only content");
  EXPECT_EQ(ListNames(dir.path()), "readonly unreadable");
}

TEST(PosixFiles, AFileInADirectoryTheUserMayNotWriteStaysUntouched) {
  const TempDir dir;
  WriteBytes(dir / "f", "content");
  GiveToUnprivileged(dir.path());
  // With mode 0500 the user can list the directory and reach its files but can create, rename or
  // remove no name in it. That stops a temporary file as well as the new file.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const int status = InChildProcess(User::kUnprivileged, [&] {
    WriteWholeFile(dir / "f", "replaced");
    WriteWholeFile(dir / "new", "created");
    return 0;
  });
  // Write permission comes back before the checks, because without it an ordinary user could not
  // remove the files in the directory.
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "content");
  EXPECT_EQ(ListNames(dir.path()), "f");
}

// A replacement is a new file that starts out with the writer's owner and its own mode, so these
// have to be carried over from the old one.
TEST(PosixFiles, AReplacedFileKeepsItsPermissionsOwnerAndGroup) {
  const TempDir dir;
  WriteBytes(dir / "f", "old");
  GiveToUnprivileged(dir / "f");
  // 0640 differs from the 0644 of an ordinary new file, so a mode that was not carried over would
  // show.
  ASSERT_EQ(::chmod((dir / "f").c_str(), 0640), 0);
  const struct stat before = StatOf(dir / "f");
  WriteWholeFile(dir / "f", "new");
  const struct stat after = StatOf(dir / "f");
  EXPECT_EQ(ReadBytes(dir.path() / "f"), "new");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST(PosixFiles, ANewFileGetsTheUsualPermissions) {
  const TempDir dir;
  // The mask belongs to the whole process, so the old one is kept and put back after the write.
  // With 022, a file created as 0666 ends up as 0644.
  const mode_t mask = ::umask(022);
  WriteWholeFile(dir / "new", "text");
  ::umask(mask);
  // Masking with 07777 drops the file type and keeps the permission, set-id and sticky bits, so an
  // unexpected one of those fails the test too.
  EXPECT_EQ(StatOf(dir / "new").st_mode & 07777, 0644u);
}

// The link's target lies in another directory and is relative to the link. A rename onto the path
// as given would turn the link into a regular file and leave "real/f" old.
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
  // One name in the listing means that "nowhere" was not created through the link and no temporary
  // file remains.
  EXPECT_EQ(ListNames(dir.path()), "link");
  EXPECT_EQ(ReadWholeFile(dir / "link"), "");
}

// "old content" and "new content" are both 11 bytes, so the first write can go in place. The texts
// of 16 and 3 bytes are refused, and the return value says so.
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
  // A count of 2 shows that "a" and "b" are still one file, not two files with equal content.
  EXPECT_EQ(fs::hard_link_count(dir.path() / "a"), 2u);
  EXPECT_EQ(ListNames(dir.path()), "a b");
}

// Six letters or digits between ".datafix-" and ".tmp" make a name a candidate here: "1234567" is
// too long, "abc" too short, and "datafix-abcdef.tmp" lacks the dot. The directory and the link
// have fitting names but are no regular files, so they stay.
TEST(PosixFiles, RemovesOnlyTheTemporaryFilesThatNoRunHolds) {
  const TempDir dir;
  for (const char* name : {".datafix-AbC123.tmp", ".datafix-held12.tmp", ".datafix-1234567.tmp",
                           ".datafix-abc.tmp", "datafix-abcdef.tmp", "a.ini", "target"}) {
    WriteBytes(dir / name, "x");
  }
  fs::create_directory(dir.path() / ".datafix-dir123.tmp");
  fs::create_symlink("target", dir.path() / ".datafix-link12.tmp");
  // As a run that is writing it holds it.
  const int held = ::open((dir / ".datafix-held12.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, so it also conflicts with a second open in this
  // same process. No child is needed to play the other run.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  platform::RemoveAbandonedStaging(dir.path().string());
  ::close(held);
  EXPECT_EQ(ListNames(dir.path()),
            ".datafix-1234567.tmp .datafix-abc.tmp .datafix-dir123.tmp .datafix-held12.tmp "
            ".datafix-link12.tmp a.ini datafix-abcdef.tmp target");
  // Closing the descriptor released the lock, so the same call now removes ".datafix-held12.tmp"
  // and nothing else.
  platform::RemoveAbandonedStaging(dir.path().string());
  EXPECT_EQ(ListNames(dir.path()),
            ".datafix-1234567.tmp .datafix-abc.tmp .datafix-dir123.tmp .datafix-link12.tmp a.ini "
            "datafix-abcdef.tmp target");
}

TEST(PosixFiles, ListsOnlyVisibleRegularFilesMatchingThePatternInAnyCase) {
  const TempDir dir;
  // "d.ini.bak" goes on after the extension and "ini" has no dot, so neither matches "*.ini".
  for (const char* name : {"a.ini", "B.INI", "c.Ini", "d.ini.bak", "e.txt", ".hidden.ini", "ini"}) {
    WriteBytes(dir / name, "x");
  }
  fs::create_directory(dir.path() / "sub.ini");
  // A matching file inside a matching directory shows that the listing does not descend.
  WriteBytes(dir.path() / "sub.ini" / "inner.ini", "x");
  ASSERT_EQ(::mkfifo((dir / "fifo.ini").c_str(), 0666), 0);
  fs::create_symlink("a.ini", dir.path() / "link.ini");
  fs::create_symlink("nowhere", dir.path() / "dangling.ini");
  platform::Listing listing = platform::ListFiles(dir.path().string(), "*.ini");
  // A directory gives its names in no fixed order. Sorted by bytes, capitals come first, so
  // "B.INI" precedes "a.ini".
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
