// Files that another program holds for a moment, as antivirus scanners, the search indexer and
// backup clients do right after a file is written or renamed: datafix.exe waits them out and
// corrects everything; a file held for good costs a bounded wait; a refusal that no wait
// changes costs none.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fault/application_win32.h"
#include "support/files.h"

namespace datafix {
namespace {

namespace fs = std::filesystem;
using testing::Application;
using testing::FaultAction;
using testing::TempDir;

// Closes a handle when it goes out of scope.
struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The volume serial number and file index of the open file `file`; 0 when it cannot be told.
std::uint64_t FileId(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return 0;
  return (std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow) ^
         (std::uint64_t{info.dwVolumeSerialNumber} << 48);
}

// The same for the file at `path`, opened for its attributes alone, which stands in nobody's way.
std::uint64_t FileId(const fs::path& path) {
  const UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.get() == INVALID_HANDLE_VALUE ? 0 : FileId(file.get());
}

// The regular files directly in `dir`, by name, with the time each was last written.
std::map<std::wstring, std::uint64_t> FilesIn(const fs::path& dir) {
  std::map<std::wstring, std::uint64_t> files;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW((dir / L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return files;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      files[found.cFileName] = std::uint64_t{found.ftLastWriteTime.dwHighDateTime} << 32 |
                               found.ftLastWriteTime.dwLowDateTime;
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return files;
}

// Another program in the same Wine server, as a scanner acts: it opens every new file in the
// application directory and its "Units" as soon as it can (each temporary file of the tool,
// once the tool lets go of it, and each file right after it was replaced), with `share`, holds
// it for `hold_ms` milliseconds and closes it. Each file is held once: a temporary file keeps
// its identity through its renames.
class Holder {
 public:
  Holder(const fs::path& app_dir, DWORD share, DWORD hold_ms)
      : dirs_{app_dir, app_dir / "Units"}, share_(share), hold_ms_(hold_ms) {
    for (const fs::path& dir : dirs_) {
      for (const auto& [name, written] : FilesIn(dir)) {
        seen_[dir / name] = written;
        original_.insert(FileId(dir / name));
      }
    }
    thread_ = std::thread([this] { Watch(); });
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { Stop(); }

  // Stops watching and closes every file still held.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    holds_.clear();
  }

  // How many different files it held.
  int held() const { return static_cast<int>(held_ids_.size()); }

 private:
  struct Hold {
    UniqueHandle handle;
    ULONGLONG until;
  };

  void Watch() {
    ULONGLONG next_scan = 0;
    while (!stop_) {
      Release();
      // The files found but still open in the tool are tried at every turn, so that each is
      // taken the moment the tool lets go of it.
      for (auto path = waiting_.begin(); path != waiting_.end();) {
        path = TryToHold(*path) ? waiting_.erase(path) : std::next(path);
      }
      if (::GetTickCount64() >= next_scan) {
        Scan();
        next_scan = ::GetTickCount64() + 5;
      }
      ::Sleep(1);
    }
  }

  // Looks for files that are new or were written since they were last seen.
  void Scan() {
    for (const fs::path& dir : dirs_) {
      for (const auto& [name, written] : FilesIn(dir)) {
        const fs::path path = dir / name;
        const auto seen = seen_.find(path);
        if (seen != seen_.end() && seen->second == written) continue;
        seen_[path] = written;
        if (name != L"datafix.exe" && !TryToHold(path)) waiting_.insert(path);
      }
      Release();
    }
  }

  // Opens and holds the file at `path` unless it was there before the run or is held already;
  // false when it cannot be opened yet.
  bool TryToHold(const fs::path& path) {
    UniqueHandle handle(
        ::CreateFileW(path.c_str(), GENERIC_READ, share_, nullptr, OPEN_EXISTING, 0, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
      handle.release();
      // Gone, renamed on: its new name is found by the next scan.
      return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    const std::uint64_t id = FileId(handle.get());
    if (original_.count(id) == 0 && held_ids_.insert(id).second) {
      holds_.push_back({std::move(handle), ::GetTickCount64() + hold_ms_});
    }
    return true;
  }

  // Closes each file whose time is up.
  void Release() {
    const ULONGLONG now = ::GetTickCount64();
    holds_.erase(std::remove_if(holds_.begin(), holds_.end(),
                                [now](const Hold& hold) { return hold.until <= now; }),
                 holds_.end());
  }

  const std::vector<fs::path> dirs_;
  const DWORD share_;
  const DWORD hold_ms_;
  // The files there before the run, by identity: they are not new.
  std::set<std::uint64_t> original_;
  // Every file found, with the time it was last written then.
  std::map<fs::path, std::uint64_t> seen_;
  // The files found that could not be opened yet.
  std::set<fs::path> waiting_;
  std::set<std::uint64_t> held_ids_;
  std::vector<Hold> holds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every kind of file, and enough small unit files that the holder wins many races with the
// tool for the temporary files.
testing::Fixture ManyFilesFixture() {
  testing::Fixture fixture = testing::EveryKindFixture();
  for (int i = 0; i < 40; ++i) {
    const std::string text = "Force" + std::to_string(i) + "=" + std::to_string(i) + " " +
                             testing::kLatinSymbol + "\r\n";
    fixture.files["Units/u" + std::to_string(i) + ".ini"] = {text, testing::Corrected(text)};
  }
  return fixture;
}

struct Holding {
  const char* name;
  DWORD share;
  DWORD hold_ms;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const Holding& row, std::ostream* out) { *out << row.name; }

class HeldForAMoment : public ::testing::TestWithParam<Holding> {};

TEST_P(HeldForAMoment, IsWaitedForAndEveryFileCorrected) {
  const Holding& holding = GetParam();
  const TempDir scratch;
  const Application app(scratch.path() / "app", ManyFilesFixture());
  Holder holder(app.dir(), holding.share, holding.hold_ms);
  // The fault library, with no fault to make, counts the pauses.
  const testing::FaultyRun faulty = app.RunWithFault({});
  holder.Stop();
  ASSERT_TRUE(faulty.installed) << faulty.run.output;
  EXPECT_EQ(faulty.run.output, "");
  EXPECT_EQ(faulty.run.exit_code, 0);
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_TRUE(app.NothingElse());
  EXPECT_GT(holder.held(), 0);
  std::printf("%s: %d files held, %d of %zu files corrected, %lld pauses (%lld ms asked)\n",
              holding.name, holder.held(), app.CorrectedCount(), app.fixture().files.size(),
              static_cast<long long>(faulty.pauses), static_cast<long long>(faulty.paused_ms));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldForAMoment,
    ::testing::Values(Holding{"SharedWithNoneFor50ms", 0, 50},
                      Holding{"SharedWithNoneFor300ms", 0, 300},
                      Holding{"SharedWithNoneFor1500ms", 0, 1500},
                      Holding{"SharedForReadingFor50ms", FILE_SHARE_READ, 50},
                      Holding{"SharedForReadingFor300ms", FILE_SHARE_READ, 300},
                      Holding{"SharedForReadingFor1500ms", FILE_SHARE_READ, 1500}),
    [](const ::testing::TestParamInfo<Holding>& param) { return param.param.name; });

// A folder as a user has it: `unit_files` unit files of a few KiB, each with symbols to correct,
// and a list of 300 rules.
testing::Fixture ScannedFolderFixture(int unit_files) {
  testing::Fixture fixture;
  for (int i = 0; i < unit_files; ++i) {
    std::string text = "[Unit]\r\nName=Unit " + std::to_string(i) + "\r\n";
    for (int line = 0; line < 60 + i % 40; ++line) {
      text += "Force" + std::to_string(line) + "=" + std::to_string(i * line) + " " +
              testing::kLatinSymbol + "\r\n";
    }
    fixture.files["Units/unit" + std::to_string(i) + ".ini"] = {text, testing::Corrected(text)};
  }
  std::string rules;
  for (int i = 0; i < 300; ++i) {
    rules += "word" + std::to_string(i) + "^>>other" + std::to_string(i) + "^_|";
  }
  fixture.files["Re.txt"] = {rules, rules + testing::kRuleEntry};
  return fixture;
}

// The temporary files of the tool in `dir` and its "Units".
int StagingFilesIn(const fs::path& dir) {
  int count = 0;
  for (const fs::path& folder : {dir, dir / "Units"}) {
    for (const auto& [name, written] : FilesIn(folder)) {
      count += testing::IsStagingName(fs::path(name).u8string()) ? 1 : 0;
    }
  }
  return count;
}

class EveryNewFileHeld : public ::testing::TestWithParam<Holding> {};

// As a scanner or a sync client acts on a folder it watches: every new file of the tool is held
// under each of its names as it appears, many at a time (the fault library holds each temporary
// file just before its rename, and each new name as soon as it is there). A file waits for its
// own hold to end while the others move on, so the pauses asked for do not add up with the
// number of files: for 200 files as for 20, they stay within what the holds of one file take.
// The run may read auditing entries, so that its unit files are replaced rather than written in
// place. A run waits for at most two holds one after another (a unit file's temporary name, then
// the list's; a volume that says it is NTFS has no ".new" rename), each overrun by at most the
// longest pause (160 ms) and a little; the bound allows twice that.
TEST_P(EveryNewFileHeld, TheWaitsOverlap) {
  const Holding& holding = GetParam();
  const TempDir scratch;
  for (const int unit_files : {20, 200}) {
    SCOPED_TRACE(std::to_string(unit_files) + " unit files");
    const Application app(scratch.path() / ("app" + std::to_string(unit_files)),
                          ScannedFolderFixture(unit_files));
    testing::FaultPlan plan;
    plan.hold_ms = holding.hold_ms;
    plan.hold_share = holding.share;
    plan.audit_readable = true;
    const ULONGLONG start = ::GetTickCount64();
    const testing::FaultyRun faulty = app.RunWithFault(plan);
    const ULONGLONG took = ::GetTickCount64() - start;
    ASSERT_TRUE(faulty.installed) << faulty.run.output;
    std::printf(
        "%s, %d unit files: %lld holds, %d of %zu files left, status %d, %d temporary "
        "files left, %lld pauses (%lld ms asked), %llu ms\n",
        holding.name, unit_files, static_cast<long long>(faulty.holds),
        static_cast<int>(app.fixture().files.size()) - app.CorrectedCount(),
        app.fixture().files.size(), faulty.run.exit_code, StagingFilesIn(app.dir()),
        static_cast<long long>(faulty.pauses), static_cast<long long>(faulty.paused_ms),
        static_cast<unsigned long long>(took));
    EXPECT_EQ(faulty.run.output, "");
    EXPECT_EQ(faulty.run.exit_code, 0);
    EXPECT_TRUE(app.EachFileNew());
    EXPECT_TRUE(app.NothingElse());
    // Each file at its temporary name and at its own.
    EXPECT_GE(faulty.holds, 2 * (unit_files + 1));
    EXPECT_LE(faulty.paused_ms, 4 * (static_cast<std::int64_t>(holding.hold_ms) + 250));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EveryNewFileHeld,
    ::testing::Values(
        Holding{"SharedWithNoneFor50ms", 0, 50}, Holding{"SharedWithNoneFor300ms", 0, 300},
        Holding{"SharedWithNoneFor1500ms", 0, 1500},
        Holding{"SharedForReadingFor50ms", FILE_SHARE_READ, 50},
        Holding{"SharedForReadingFor300ms", FILE_SHARE_READ, 300},
        Holding{"SharedForReadingFor1500ms", FILE_SHARE_READ, 1500},
        Holding{"SharedForReadingAndWritingFor50ms", FILE_SHARE_READ | FILE_SHARE_WRITE, 50},
        Holding{"SharedForReadingAndWritingFor300ms", FILE_SHARE_READ | FILE_SHARE_WRITE, 300},
        Holding{"SharedForReadingAndWritingFor1500ms", FILE_SHARE_READ | FILE_SHARE_WRITE, 1500}),
    [](const ::testing::TestParamInfo<Holding>& param) { return param.param.name; });

// Files held for good, more than the run may wait for: each is waited for a bounded time, the
// run ends, the held files stay whole and the status says so. Pauses are made instant; their
// length is what the tool asked for.
TEST(HeldForGood, TheRunWaitsABoundedTimeAndEnds) {
  const TempDir scratch;
  const Application app(scratch.path() / "app", ManyFilesFixture());
  std::vector<UniqueHandle> held;
  std::set<std::string> held_paths;
  for (const auto& [path, states] : app.fixture().files) {
    if (path == "Re.txt" || (path.rfind("Units/u", 0) == 0 && held.size() < 8)) {
      held.emplace_back(::CreateFileW((app.dir() / path).c_str(), GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
      ASSERT_NE(held.back().get(), INVALID_HANDLE_VALUE) << path;
      held_paths.insert(path);
    }
  }
  testing::FaultPlan plan;
  plan.instant_pauses = true;
  const testing::FaultyRun faulty = app.RunWithFault(plan);
  held.clear();
  ASSERT_TRUE(faulty.installed) << faulty.run.output;
  EXPECT_EQ(faulty.run.exit_code, 3);
  EXPECT_TRUE(app.EachFileOldOrNew());
  for (const auto& [path, states] : app.fixture().files) {
    const std::string& expected = held_paths.count(path) != 0 ? states.before : states.after;
    EXPECT_EQ(testing::ReadBytes(app.dir() / path), expected) << path;
  }
  EXPECT_TRUE(app.NothingElse());
  // Eight files of about 2 s each would be 16 s; the run stops waiting at about 10 s.
  EXPECT_GT(faulty.pauses, 0);
  EXPECT_LE(faulty.paused_ms, 10000);
  EXPECT_GE(faulty.paused_ms, 2000);
  std::printf("%zu files held for good: %lld pauses, %lld ms asked in all\n", held_paths.size(),
              static_cast<long long>(faulty.pauses), static_cast<long long>(faulty.paused_ms));
}

// Every new file held for good, at the first of its names: each file waits its own bounded
// time while the others are tried, the run ends with every file whole and both bits set, and
// the next run, with nothing held, finishes and removes what the held run could not. Pauses are
// made instant; their length is what the tool asked for.
TEST(NewFilesHeldForGood, TheRunWaitsABoundedTimeAndEnds) {
  const TempDir scratch;
  const Application app(scratch.path() / "app", ScannedFolderFixture(200));
  testing::FaultPlan plan;
  plan.hold_ms = 600000;
  plan.instant_pauses = true;
  plan.audit_readable = true;
  const testing::FaultyRun faulty = app.RunWithFault(plan);
  ASSERT_TRUE(faulty.installed) << faulty.run.output;
  EXPECT_EQ(faulty.run.exit_code, 3);
  EXPECT_EQ(app.CorrectedCount(), 0);
  EXPECT_TRUE(app.EachFileOldOrNew());
  EXPECT_TRUE(app.NothingElse(/*staging_allowed=*/true));
  // The unit files and then the list, each waited for at most 10 s after its last file's
  // first try; in fact about 2 s to put a file in place and 2 s to remove its temporary file.
  EXPECT_GE(faulty.paused_ms, 2 * 2000);
  EXPECT_LE(faulty.paused_ms, 2 * 10000);
  std::printf(
      "every new file held for good: %lld holds, %d temporary files left, %lld pauses, "
      "%lld ms asked in all\n",
      static_cast<long long>(faulty.holds), StagingFilesIn(app.dir()),
      static_cast<long long>(faulty.pauses), static_cast<long long>(faulty.paused_ms));
  const testing::ProgramRun next = app.Run();
  EXPECT_EQ(next.exit_code, 0);
  EXPECT_TRUE(app.EachFileNew());
  EXPECT_TRUE(app.NothingElse());
}

// A refusal that no wait changes costs no pause: a folder where no file may be created (the
// fault library refuses every creation), and a run where nothing is held at all.
TEST(NotHeld, NoPauseAtAll) {
  const TempDir scratch;
  {
    const Application app(scratch.path() / "nothing-held", testing::EveryKindFixture());
    const testing::FaultyRun faulty = app.RunWithFault({});
    ASSERT_TRUE(faulty.installed) << faulty.run.output;
    EXPECT_EQ(faulty.run.exit_code, 0);
    EXPECT_TRUE(app.EachFileNew());
    EXPECT_EQ(faulty.pauses, 0);
  }
  const Application app(scratch.path() / "no-creation", testing::EveryKindFixture());
  testing::FaultPlan plan;
  plan.deny_creation = true;
  const testing::FaultyRun faulty = app.RunWithFault(plan);
  ASSERT_TRUE(faulty.installed) << faulty.run.output;
  EXPECT_GT(faulty.denied_creations, 0);
  EXPECT_EQ(faulty.pauses, 0);
  // Unit files are written in place, without a new file: the one with several names, and
  // every other, as the run cannot read their auditing entries (Windows gives them only to a
  // program that enabled SeSecurityPrivilege; Wine to none). The list can only be replaced.
  EXPECT_EQ(faulty.run.exit_code, 2);
  EXPECT_EQ(app.StatusLeft(), 2);
  EXPECT_TRUE(app.EachFileOldOrNew());
  EXPECT_TRUE(app.NothingElse());
}

struct Refusal {
  const char* name;
  DWORD error;
};

// Names the row in test listings, rather than its bytes.
void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

class RefusedForAMoment : public ::testing::TestWithParam<Refusal> {};

// At each counted call of a run in turn, the call and the next two of its function are refused
// as a file held for a moment refuses them. Where the tool waits, it pauses at most once for
// each refusal (refusals of several files set aside share a pause) and then finishes everything.
// Where it does not, whatever is left is said, no file is torn, and the next run finishes; the
// later refusals may then fall on another call that waits.
TEST_P(RefusedForAMoment, IsWaitedForWhereTheToolWaits) {
  const Refusal& refusal = GetParam();
  constexpr std::uint32_t kRefusals = 3;
  const TempDir scratch;
  std::map<std::string, int> waited_by_function;
  std::map<std::string, int> not_waited_by_function;
  for (std::int64_t at = 1;; ++at) {
    ASSERT_LT(at, 10000) << "the fault library never let the run end";
    const Application app(scratch.path() / "app", testing::EveryKindFixture());
    testing::FaultPlan plan;
    plan.at = at;
    plan.action = FaultAction::kRefuse;
    plan.error = refusal.error;
    plan.repeat = kRefusals;
    plan.instant_pauses = true;
    const testing::FaultyRun faulty = app.RunWithFault(plan);
    ASSERT_TRUE(faulty.installed) << faulty.run.output;
    if (!faulty.reached) {
      EXPECT_EQ(faulty.run.exit_code, 0);
      EXPECT_TRUE(app.EachFileNew());
      EXPECT_EQ(faulty.pauses, 0);
      break;
    }
    const std::string call = "call " + std::to_string(at) + " (" + faulty.reached_function +
                             " on " + faulty.reached_file + ")";
    EXPECT_TRUE(app.EachFileOldOrNew()) << call;
    EXPECT_LE(faulty.pauses, kRefusals) << call;
    // A pause for each refusal: every one was waited for, and everything must be finished.
    // Otherwise (fewer pauses, where refusals of files set aside shared one, or none) the status
    // must say exactly what is left, and the bit of a refused flush or in-place write besides.
    if (faulty.pauses == kRefusals) {
      ++waited_by_function[faulty.reached_function];
      EXPECT_EQ(faulty.run.exit_code, 0) << call;
      EXPECT_TRUE(app.EachFileNew()) << call;
      EXPECT_TRUE(app.NothingElse()) << call;
    } else {
      ++(faulty.pauses > 0 ? waited_by_function : not_waited_by_function)[faulty.reached_function];
      EXPECT_EQ(faulty.run.exit_code & app.StatusForFailed(faulty), app.StatusForFailed(faulty))
          << call;
      EXPECT_TRUE(app.NothingElse(/*staging_allowed=*/true)) << call;
      const testing::ProgramRun next = app.Run();
      EXPECT_EQ(next.exit_code, 0) << "after " << call;
      EXPECT_TRUE(app.EachFileNew()) << "after " << call;
      EXPECT_TRUE(app.NothingElse()) << "after " << call;
    }
    fs::remove_all(app.dir());
  }
  // The rename that puts the list in place waits (a volume that says it is NTFS has no ".new"
  // rename before it). Only the list is replaced: the unit files are written in place, as the
  // run cannot read their auditing entries.
  EXPECT_EQ(not_waited_by_function.count("MoveFileExW"), 0u);
  EXPECT_GE(waited_by_function["MoveFileExW"], 1);
  if (refusal.error == ERROR_SHARING_VIOLATION) {
    // Opening each file to read, opening it to write and creating its temporary file.
    EXPECT_GE(waited_by_function["CreateFileW"], 8);
  }
  std::string figures;
  for (const auto& [function, count] : waited_by_function) {
    figures += " " + function + " " + std::to_string(count);
  }
  figures += "; not waited for:";
  for (const auto& [function, count] : not_waited_by_function) {
    figures += " " + function + " " + std::to_string(count);
  }
  std::printf("%s: calls waited for:%s\n", refusal.name, figures.c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryCall, RefusedForAMoment,
                         ::testing::Values(Refusal{"SharingViolation", ERROR_SHARING_VIOLATION},
                                           Refusal{"AccessDenied", ERROR_ACCESS_DENIED}),
                         [](const ::testing::TestParamInfo<Refusal>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace datafix
