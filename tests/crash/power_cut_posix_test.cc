// A power cut at any moment of a run, on real file systems: each run of the tool is recorded
// write by write at the disk (block_recorder under a loop device), and the disk is then put in
// the states a power cut could have left it in, each mounted (its journal replayed) and
// checked. The number of states per recording is DATAFIX_CRASH_STATES (default 6), drawn from
// DATAFIX_CRASH_SEED (default: a new seed each run); both are printed with what was found.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash/disk_log_posix.h"
#include "crash/volume_posix.h"
#include "fault/application_posix.h"
#include "fault/fixture.h"
#include "support/files.h"
#include "support/mounts_posix.h"
#include "support/process_posix.h"

namespace datafix {

namespace testing {

// A file system by its name, in the tests' names and messages.
void PrintTo(const FileSystemKind& kind, std::ostream* out) { *out << kind.name; }

}  // namespace testing

namespace {

namespace fs = std::filesystem;
using testing::CrashState;
using testing::DiskLog;
using testing::DiskWrite;
using testing::FileSystemKind;
using testing::Fixture;
using testing::kCyrillicSymbol;
using testing::kLatinSymbol;
using testing::kRuleEntry;
using testing::ReadBytes;

std::uint64_t Setting(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

std::size_t StatesPerRecording() {
  return static_cast<std::size_t>(Setting("DATAFIX_CRASH_STATES", 6));
}

std::uint64_t Seed() {
  static const std::uint64_t seed = Setting("DATAFIX_CRASH_SEED", std::random_device()());
  return seed;
}

// The directory of this test's images and mounts, in the build directory, named after the file
// system and the process. Those of processes that no longer run are removed here: their mounts
// went with them.
fs::path WorkFor(const std::string& name) {
  const fs::path base = DATAFIX_CRASH_WORK;
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator(base, ignored)) {
    const std::string left = entry.path().filename().string();
    const long owner = std::strtol(left.substr(left.rfind('-') + 1).c_str(), nullptr, 10);
    if (owner > 0 && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) {
      fs::remove_all(entry.path(), ignored);
    }
  }
  return base / (name + "-" + std::to_string(::getpid()));
}

testing::FileStates Unit(const std::string& before) { return {before, testing::Corrected(before)}; }

// Unit files of several sizes, one with nothing to correct, an empty one, files the tool must
// not touch (a hidden unit file, one that is not a unit file), and a list of rules without the
// tool's rule.
Fixture EndToEndShape() {
  Fixture fixture;
  fixture.files["Units/small.ini"] =
      Unit("[Unit]\r\nName=Small\r\nForce0=10 " + kLatinSymbol + "\r\n");
  fixture.files["Units/BIG.INI"] = Unit(testing::LargeUnitFile(96 << 10));
  fixture.files["Units/mid.ini"] = Unit(testing::LargeUnitFile(9000));
  fixture.files["Units/clean.ini"] = Unit("Force=1 " + kCyrillicSymbol + "\r\n");
  fixture.files["Units/empty.ini"] = Unit("");
  fixture.files["Units/.hidden.ini"] = {kLatinSymbol, kLatinSymbol};
  fixture.files["Units/notes.txt"] = {kLatinSymbol, kLatinSymbol};
  fixture.files["Re.txt"] = {"old^>>new^_|", "old^>>new^_|" + kRuleEntry};
  return fixture;
}

Fixture WithoutList() {
  Fixture fixture = EndToEndShape();
  fixture.files["Re.txt"] = {"", kRuleEntry};
  fixture.missing.insert("Re.txt");
  return fixture;
}

// A unit file with a second name outside "Units", which is written in place.
Fixture TwoNames() {
  Fixture fixture;
  fixture.files["Units/small.ini"] = Unit("Force0=10 " + kLatinSymbol + "\r\n");
  fixture.files["Units/twin.ini"] = Unit(testing::LargeUnitFile(40000));
  fixture.files["twin-outside"] = fixture.files["Units/twin.ini"];
  fixture.hard_links.emplace_back("Units/twin.ini", "twin-outside");
  fixture.files["Re.txt"] = {"old^>>new^_|", "old^>>new^_|" + kRuleEntry};
  return fixture;
}

// More unit files than one batch takes, so that a state can fall between two batches.
Fixture TwoBatches() {
  Fixture fixture;
  for (int number = 0; number <= 4096; ++number) {
    fixture.files["Units/u" + std::to_string(number) + ".ini"] =
        Unit("N=" + std::to_string(number) + " " + kLatinSymbol);
  }
  fixture.files["Re.txt"] = {"old^>>new^_|", "old^>>new^_|" + kRuleEntry};
  return fixture;
}

// One recorded run of the tool.
struct Recording {
  std::string name;
  Fixture fixture;
  // The image before the run: its size and its data.
  std::uint64_t size = 0;
  std::vector<DiskWrite> base;
  DiskLog log;
  // Who runs the tool: root replaces unit files, one without CAP_SYS_ADMIN writes them in place.
  testing::User user = testing::User::kCurrent;
  // The status the run must end with, and the one it ended with.
  int expected_status = 0;
  int status = -1;
  // The writes before the run started, and before it ended.
  std::size_t started = 0;
  std::size_t ended = 0;
};

// A child that saves a file of its own with fsync in a loop, so that the file system commits its
// journal or log in the middle of the run, as any other program would make it do; ended by
// SIGKILL.
pid_t StartBusyWriter(const fs::path& file) {
  const pid_t child = ::fork();
  if (child == 0) {
    // It must not outlive the test, however that ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(1);
    const std::string block(4096, 'b');
    for (;;) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, block.data(), block.size());
        ::fsync(fd);
        ::close(fd);
      }
    }
  }
  return child;
}

// Adds `text` to the recorder's log, among the disk's writes.
void Note(const fs::path& recorder_dir, const std::string& text) {
  std::ofstream mark(recorder_dir / "mark", std::ios::binary);
  mark << text;
}

// Makes `kind` in an image in `work`, lays `fixture` out in "app" there with the tool, and
// records a run of the tool on it with `environment` (and another program saving a file
// meanwhile when `busy`). Fails the test when it cannot.
void Record(const FileSystemKind& kind, const fs::path& work, bool busy,
            const std::vector<std::string>& environment, Recording* recording) {
  const fs::path base = work / "base.img";
  const fs::path image = work / "recorded.img";
  const fs::path log = work / "programs.log";
  const fs::path mount = work / "mount";
  {
    std::ofstream(base).close();
    fs::resize_file(base, kind.mebibytes << 20);
    std::vector<std::string> make = kind.make;
    make.push_back(base.string());
    ASSERT_EQ(testing::RunToEnd(make, log), 0) << ReadBytes(log);
    const testing::LoopDevice loop(base);
    ASSERT_EQ(loop.error(), "");
    testing::Mounted mounted(kind, loop.path(), mount, log);
    ASSERT_EQ(mounted.error(), "");
    testing::LayOut(mount / "app", recording->fixture);
    testing::CopyProgram(DATAFIX_EXE, mount / "app" / "datafix");
    ASSERT_TRUE(mounted.Unmount());
  }
  recording->size = kind.mebibytes << 20;
  recording->base = testing::DataOf(base);
  ASSERT_TRUE(
      testing::WriteCrashState(image, recording->size, recording->base, DiskLog(), CrashState()));

  const fs::path recorder_dir = work / "recorder";
  const fs::path log_file = work / "disk.log";
  fs::create_directories(recorder_dir);
  struct stat outside {};
  ASSERT_EQ(::stat(recorder_dir.c_str(), &outside), 0);
  const pid_t recorder = testing::StartProgram(
      {DATAFIX_BLOCK_RECORDER, image.string(), log_file.string(), recorder_dir.string()}, log);
  ASSERT_GT(recorder, 0);
  for (struct stat inside = outside; inside.st_dev == outside.st_dev;) {
    int status = 0;
    ASSERT_EQ(::waitpid(recorder, &status, WNOHANG), 0) << ReadBytes(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::stat(recorder_dir.c_str(), &inside), 0);
  }
  {
    const testing::LoopDevice loop(recorder_dir / "disk");
    ASSERT_EQ(loop.error(), "");
    testing::Mounted mounted(kind, loop.path(), mount, log);
    ASSERT_EQ(mounted.error(), "");
    const pid_t writer = busy ? StartBusyWriter(mount / "busy") : -1;
    if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Note(recorder_dir, "start");
    const testing::ProgramRun run = testing::RunProgramWithEnvironment(
        mount / "app" / "datafix", "/", recording->user, environment);
    recording->status = run.exit_code;
    Note(recorder_dir, "exit " + std::to_string(run.exit_code));
    EXPECT_EQ(run.exit_code, recording->expected_status) << kind.name << ", " << recording->name;
    if (writer > 0) {
      ::kill(writer, SIGKILL);
      testing::FinishProgram(writer);
    }
    EXPECT_EQ(run.output, "");
    ASSERT_TRUE(mounted.Unmount());
  }
  // The loop device lets the disk go once detached, which takes a moment.
  for (int attempt = 0; ::umount2(recorder_dir.c_str(), 0) != 0; ++attempt) {
    ASSERT_TRUE(errno == EBUSY && attempt < 1000) << std::strerror(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(testing::FinishProgram(recorder), 0) << ReadBytes(log);

  std::string error;
  ASSERT_TRUE(testing::ReadDiskLog(log_file, &recording->log, &error)) << error;
  ASSERT_EQ(recording->log.notes.size(), 2u) << "the notes of the run's start and end are lost";
  recording->started = recording->log.notes[0].after;
  recording->ended = recording->log.notes[1].after;
  // The log is honest: the base and every write in it make what the disk holds.
  CrashState everything;
  everything.durable = recording->log.writes.size();
  const fs::path replayed = work / "replayed.img";
  ASSERT_TRUE(testing::WriteCrashState(replayed, recording->size, recording->base, recording->log,
                                       everything));
  ASSERT_TRUE(ReadBytes(replayed) == ReadBytes(image)) << "the log misses writes";
  fs::remove(replayed);
  fs::remove(image);
  fs::remove(base);
}

// Whether `content`, the file `path` of `fixture` after a power cut, holds what it may: its whole
// old content or its whole new one, or (`bytewise`, a file written in place) each byte old or
// new. An explanation when it does not.
std::string CheckFile(const std::string& path, const testing::FileStates& states,
                      const std::optional<std::string>& content, bool missing_before, bool bytewise,
                      bool must_be_new, bool staged_beside) {
  if (!content) {
    // Where a replacing rename is a removal and a rename (FAT, exFAT, NTFS through ntfs-3g),
    // a cut between the two leaves the new content under its temporary name alone, for the
    // next run to put in place.
    return (missing_before || staged_beside) && !must_be_new ? "" : path + " is missing";
  }
  if (*content == states.after) return "";
  if (must_be_new) return path + " does not hold its new content";
  if (!missing_before && *content == states.before) return "";
  if (bytewise && content->size() == states.before.size() &&
      states.before.size() == states.after.size()) {
    for (std::size_t i = 0; i < content->size(); ++i) {
      if ((*content)[i] != states.before[i] && (*content)[i] != states.after[i]) {
        return path + " has byte " + std::to_string(i) + " neither old nor new";
      }
    }
    return "";
  }
  return path + " holds neither its old nor its new content (" + std::to_string(content->size()) +
         " bytes, " +
         (content->find_first_not_of('\0') == std::string::npos && !content->empty()
              ? "all zero"
              : "not all zero") +
         ")";
}

// The bytes of the file at `path`; nothing when there is no regular file there, or (on a state
// that the driver finds damaged) it cannot be read.
std::optional<std::string> Content(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The names in `dir`, sorted; as many as can be read.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(dir, error), end; !error && entry != end;
       entry.increment(error)) {
    names.push_back(entry->path().filename().u8string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What breaks a promise in `fixture` laid out in `app`: a file neither old nor new (not new
// where `must_be_new`). Empty when nothing does.
std::string CheckFiles(const fs::path& app, const Fixture& fixture, bool must_be_new) {
  std::set<std::string> in_place = fixture.in_place;
  for (const auto& [first, second] : fixture.hard_links) {
    in_place.insert(first);
    in_place.insert(second);
  }
  // Each directory is listed once: the run with two batches has thousands of files in one.
  std::map<fs::path, std::vector<std::string>> listings;
  for (const auto& [path, states] : fixture.files) {
    const fs::path file = app / path;
    const std::string prefix = ".datafix-" + file.filename().u8string() + "-";
    auto listed = listings.find(file.parent_path());
    if (listed == listings.end()) {
      listed = listings.emplace(file.parent_path(), Names(file.parent_path())).first;
    }
    // The temporary names sort before the others, and those of one file together.
    const std::vector<std::string>& names = listed->second;
    const auto first = std::lower_bound(names.begin(), names.end(), prefix);
    const bool staged_beside =
        first != names.end() && first->rfind(prefix, 0) == 0 && testing::IsStagingName(*first);
    std::string problem = CheckFile(path, states, Content(file), fixture.missing.count(path) != 0,
                                    in_place.count(path) != 0, must_be_new, staged_beside);
    if (!problem.empty()) return problem;
  }
  return "";
}

// Where the file system refuses to read a file in `app` or "Units" there, or to remove a
// temporary file of the tool's, with an I/O error: a record its driver tore, which no run can
// mend. Empty when it refuses nothing.
std::string Refused(const fs::path& app) {
  for (const fs::path& dir : {app, app / "Units"}) {
    for (const std::string& name : Names(dir)) {
      std::error_code error;
      if (fs::is_directory(dir / name, error)) continue;
      std::ifstream in(dir / name, std::ios::binary);
      char piece[4096];
      while (in.read(piece, sizeof piece)) {
      }
      if (!in.is_open() || in.bad()) return name + " cannot be read";
      if (testing::IsStagingName(name) && !fs::remove(dir / name, error) && error) {
        return name + " cannot be removed: " + error.message();
      }
    }
  }
  return "";
}

// What breaks a promise in the application directory `app` of a crash state: a file neither old
// nor new (or not new where `must_be_new`), or a next run that does not finish the work and
// clean up. Empty when nothing does. `unremovable` tells of a file left that the file system
// refuses to remove even now, which no run could have removed.
std::string CheckState(const fs::path& app, const Fixture& fixture, bool must_be_new,
                       bool* unremovable) {
  *unremovable = false;
  if (std::string problem = CheckFiles(app, fixture, must_be_new); !problem.empty()) {
    return problem;
  }
  // What the state held, for the message.
  std::string before = "; before it:";
  for (const fs::path& dir : {app, app / "Units"}) {
    for (const std::string& name : Names(dir)) before += " " + name;
  }
  const testing::ProgramRun next =
      testing::RunProgram(app / "datafix", "/", testing::User::kCurrent);
  if (next.exit_code != 0) {
    return "the next run ends with status " + std::to_string(next.exit_code) + before;
  }
  if (std::string problem = CheckFiles(app, fixture, true); !problem.empty()) {
    return "after the next run, " + problem;
  }
  std::error_code error;
  for (fs::recursive_directory_iterator entry(app, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string path = entry->path().lexically_relative(app).generic_u8string();
    if (path != "datafix" && path != "Units" && fixture.files.count(path) == 0) {
      std::error_code removal;
      fs::remove(entry->path(), removal);
      *unremovable = static_cast<bool>(removal);
      return "after the next run, " + path + " is left" +
             (removal ? " (and cannot be removed: " + removal.message() + ")" : "") + before;
    }
  }
  if (error) return "after the next run, the directory cannot be listed: " + error.message();
  return "";
}

// What the states of the recordings of one file system showed.
struct Findings {
  std::size_t states = 0;
  // States that break a promise where the file system itself is whole: the tool's fault.
  std::size_t violations = 0;
  // States that the file system's own checker finds damaged: the driver's fault.
  std::size_t damaged = 0;
  // States of a run during which the driver passed no flush to the disk (fusefat): it leaves
  // the tool no way to order its writes, so no program can keep a promise there.
  std::size_t unflushed = 0;
  // States that break a promise on a file system whose checker finds it whole but looks at too
  // little to tell the driver's damage from the tool's fault (ntfsfix): reported, not failed.
  std::size_t unproven = 0;
  std::vector<std::string> reports;
};

// Puts the disk of `recording` in `count` of its crash states in turn, in `work`, and checks
// each.
void Explore(const FileSystemKind& kind, const fs::path& work, const Recording& recording,
             std::size_t count, Findings* findings) {
  const fs::path state_image = work / "state.img";
  const fs::path log = work / "programs.log";
  const fs::path mount = work / "mount";
  ASSERT_TRUE(testing::WriteCrashState(state_image, recording.size, recording.base, DiskLog(),
                                       CrashState()));
  const testing::LoopDevice loop(state_image);
  ASSERT_EQ(loop.error(), "");
  // A status 0 says that every file is new once the last flush before the exit is on disk.
  const std::size_t must_have = recording.status == 0 ? recording.ended : 0;
  std::size_t required = 0;
  for (std::size_t barrier : recording.log.barriers) {
    if (barrier > recording.started && barrier <= recording.ended) required = barrier;
  }
  const bool driver_flushes =
      std::any_of(recording.log.barriers.begin(), recording.log.barriers.end(),
                  [&](std::size_t at) { return at > recording.started && at <= recording.ended; });
  const std::vector<CrashState> states =
      testing::ChooseCrashStates(recording.log, recording.started, must_have, count, Seed());
  for (const CrashState& state : states) {
    ++findings->states;
    ASSERT_TRUE(testing::WriteCrashState(state_image, recording.size, recording.base, recording.log,
                                         state));
    ASSERT_TRUE(loop.DropCache());
    std::string problem;
    bool unremovable = false;
    {
      testing::Mounted mounted(kind, loop.path(), mount, log);
      if (!mounted.error().empty()) {
        problem = "it does not mount: " + mounted.error();
      } else {
        const bool must_be_new =
            recording.status == 0 && state.durable >= required && required != 0 && must_have != 0;
        problem = CheckState(mount / "app", recording.fixture, must_be_new, &unremovable);
        if (!problem.empty() && !unremovable && !kind.checker.empty()) {
          const std::string refused = Refused(mount / "app");
          unremovable = !refused.empty();
          if (unremovable) problem += " (" + refused + ")";
        }
      }
      if (!mounted.Unmount() && problem.empty()) problem = "it does not unmount";
    }
    // What the driver left unflushed in the device's cache (fusefat flushes nothing) goes to this
    // state's image now, not into the next state's.
    ASSERT_TRUE(loop.DropCache());
    if (problem.empty()) continue;
    std::string report = kind.name + ", " + recording.name + ", " + state.name + ": " + problem;
    bool whole = true;
    if (!kind.checker.empty()) {
      // The state as the power cut left it, before the mount and the next run changed it.
      ASSERT_TRUE(testing::WriteCrashState(state_image, recording.size, recording.base,
                                           recording.log, state));
      std::vector<std::string> checker = kind.checker;
      checker.push_back(state_image.string());
      whole = testing::RunToEnd(checker, work / "checker.log") == 0;
    }
    if (!whole) {
      ++findings->damaged;
      report += " (" + kind.checker.front() + " finds the file system damaged: the driver's own)";
    } else if (unremovable && !kind.checker.empty()) {
      // A checker that looks at little (ntfsfix) misses a file record the driver tore.
      ++findings->damaged;
      report += " (the driver's own damage, which " + kind.checker.front() + " does not see)";
    } else if (!kind.checker.empty() && !kind.checker_sees_all) {
      ++findings->unproven;
      report += " (" + kind.checker.front() + " finds nothing, but looks at too little to tell)";
    } else if (!driver_flushes) {
      ++findings->unflushed;
      report += " (the driver passed no flush to the disk during the run)";
    } else {
      ++findings->violations;
    }
    findings->reports.push_back(report);
  }
}

// Records each fixture's run on `kind` (with `environment` for the tool, whose flushes reach the
// driver where `tool_flushes`) and explores its states; prints what it found.
Findings RecordAndExplore(const FileSystemKind& kind, const std::vector<std::string>& environment,
                          bool all_fixtures, bool tool_flushes) {
  Findings findings;
  const fs::path work = WorkFor(kind.name);
  fs::create_directories(work);
  const testing::Tmpfs memory(work, "size=2g");
  if (!memory.mounted()) {
    ADD_FAILURE() << "no tmpfs for the images";
    return findings;
  }
  struct Run {
    const char* name;
    Fixture (*fixture)();
    bool busy;
    bool needs_links;
    // Thousands of files: fusefat takes many minutes to make them, and on the FUSE file systems
    // every file is flushed on its own anyway, so that a batch ends nothing there.
    bool kernel_only;
    // The status the run must end with.
    int status;
    testing::User user = testing::User::kCurrent;
  };
  const std::vector<Run> runs = {
      {"end-to-end shape, quiet", EndToEndShape, false, false, false, 0},
      {"end-to-end shape, busy", EndToEndShape, true, false, false, 0},
      {"no Re.txt, busy", WithoutList, true, false, false, 0},
      {"a unit file with two names, busy", TwoNames, true, true, false, 0},
      {"two batches, busy", TwoBatches, true, false, true, 0},
      // Every unit file written in place, as a run of an ordinary user writes it.
      {"end-to-end shape in place, busy", EndToEndShape, true, false, false, 0,
       testing::User::kWithoutAdmin},
  };
  std::string counts;
  for (const Run& run : runs) {
    if ((run.needs_links && !kind.hard_links) || (run.kernel_only && kind.kernel_type.empty())) {
      continue;
    }
    if (!all_fixtures && run.busy != runs[1].busy) continue;
    Recording recording;
    recording.name = run.name;
    recording.fixture = run.fixture();
    recording.expected_status = run.status;
    recording.user = run.user;
    if (run.user == testing::User::kWithoutAdmin) {
      for (const auto& file : recording.fixture.files) {
        if (file.first.rfind("Units/", 0) == 0) recording.fixture.in_place.insert(file.first);
      }
    }
    Record(kind, work, run.busy, environment, &recording);
    if (::testing::Test::HasFatalFailure()) break;
    // A status 0 says that every correction is on disk, which takes a flush that reaches it.
    const bool flushed = std::any_of(
        recording.log.barriers.begin(), recording.log.barriers.end(),
        [&](std::size_t at) { return at > recording.started && at <= recording.ended; });
    if (tool_flushes && kind.passes_flushes && recording.status == 0) {
      EXPECT_TRUE(flushed) << kind.name << ", " << run.name
                           << ": status 0, but no flush reached the disk during the run";
    }
    const std::size_t before = findings.states;
    Explore(kind, work, recording, StatesPerRecording(), &findings);
    if (::testing::Test::HasFatalFailure()) break;
    counts += std::string(counts.empty() ? "" : ", ") + run.name + " " +
              std::to_string(findings.states - before) + " of " +
              std::to_string(recording.log.barriers.size()) + " flushes and " +
              std::to_string(recording.log.writes.size()) + " writes";
    if (!all_fixtures) break;
  }
  std::printf(
      "%s: seed %llu, %zu states (%s): %zu violations, %zu damaged by the driver, %zu torn where "
      "the driver passed no flush to the disk during the run, %zu unproven\n",
      kind.name.c_str(), static_cast<unsigned long long>(Seed()), findings.states, counts.c_str(),
      findings.violations, findings.damaged, findings.unflushed, findings.unproven);
  // The first few, enough to replay them; the counts above say how many there were.
  for (std::size_t i = 0; i < findings.reports.size() && i < 20; ++i) {
    std::printf("  %s\n", findings.reports[i].c_str());
  }
  (void)std::fflush(stdout);
  return findings;
}

class PowerCut : public ::testing::TestWithParam<FileSystemKind> {};

TEST_P(PowerCut, LeavesEachFileOldOrNewAndTheNextRunFinishes) {
  const FileSystemKind& kind = GetParam();
  if (const std::string reason = testing::CannotMount(kind); !reason.empty()) {
    GTEST_SKIP() << kind.name << ": " << reason;
  }
  const Findings findings =
      RecordAndExplore(kind, {}, /*all_fixtures=*/true, /*tool_flushes=*/true);
  EXPECT_GT(findings.states, 0u);
  EXPECT_EQ(findings.violations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Each, PowerCut, ::testing::ValuesIn(testing::CrashFileSystems()),
                         [](const ::testing::TestParamInfo<FileSystemKind>& param) {
                           return param.param.name;
                         });

// The explorer can fail: with the tool's flushes made to do nothing, a power cut takes
// corrections back or tears files, and that is found on at least one file system.
TEST(PowerCutWithoutFlushes, BreaksAPromiseOnSomeFileSystem) {
  std::size_t violations = 0;
  std::size_t tried = 0;
  for (const FileSystemKind& kind : testing::CrashFileSystems()) {
    if (!testing::CannotMount(kind).empty()) continue;
    ++tried;
    const Findings findings =
        RecordAndExplore(kind, {"LD_PRELOAD=" DATAFIX_FAULT_SHIM, "DATAFIX_FAULT_FLUSH=none"},
                         /*all_fixtures=*/false, /*tool_flushes=*/false);
    violations += findings.violations;
    if (violations > 0 || HasFatalFailure()) break;
  }
  if (tried == 0) GTEST_SKIP() << "no file system can be mounted here";
  EXPECT_GT(violations, 0u);
}

}  // namespace
}  // namespace datafix
