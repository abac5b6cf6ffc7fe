#include "fault/application.h"

#include <fnmatch.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdint>
#include <set>
#include <string>

#include "support/files.h"
#include "support/process_posix.h"

namespace fs = std::filesystem;

namespace datafix::testing {

const std::string kLatinSymbol = "\xEA\xE3\x63";
const std::string kCyrillicSymbol = "\xEA\xE3\xF1";
const std::string kRuleEntry =
    "\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xEE\xE9^>>\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xED\xEE"
    "\xE9^_|";

std::string Corrected(const std::string& text) {
  std::string corrected;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, kLatinSymbol.size(), kLatinSymbol) == 0) {
      corrected += kCyrillicSymbol;
      at += kLatinSymbol.size();
    } else {
      corrected += text[at++];
    }
  }
  return corrected;
}

namespace {

FileStates UnitFile(const std::string& before) { return {before, Corrected(before)}; }

// Bytes of every value, with a mistyped symbol every 4 KiB.
std::string LargeUnitFile(std::size_t size) {
  std::string text;
  text.reserve(size);
  std::uint32_t state = 12345;
  while (text.size() < size) {
    if (text.size() % 4096 == 100) {
      text += kLatinSymbol;
    } else {
      state = state * 1103515245u + 12345u;
      text += static_cast<char>(state >> 24);
    }
  }
  text.resize(size);
  return text;
}

// Where in `actual` it parts from `expected`, for a failure message.
std::string Difference(const std::string& actual, const std::string& expected) {
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return std::to_string(actual.size()) + " bytes, parting from the expected " +
         std::to_string(expected.size()) + " at byte " + std::to_string(at);
}

// ".datafix-<target>-<8 hex digits>.tmp", or ".new" once complete.
bool IsStagingName(const fs::path& path) {
  std::string digits;
  for (int digit = 0; digit < 8; ++digit) digits += "[0-9a-f]";
  const std::string name = path.filename().string();
  const auto matches = [&](const char* suffix) {
    return ::fnmatch((".datafix-?*-" + digits + suffix).c_str(), name.c_str(), 0) == 0;
  };
  return matches(".tmp") || matches(".new");
}

}  // namespace

Fixture LargeFixture() {
  Fixture fixture;
  for (int number = 1; number <= 14; ++number) {
    std::string text = "[Unit]\r\nName=Unit " + std::to_string(number) + "\r\n";
    for (int line = 0; line < number * 20; ++line) {
      text += "Force" + std::to_string(line) + "=" + std::to_string(number * line) + " " +
              kLatinSymbol + "\r\n";
    }
    fixture.files["Units/unit-" + std::to_string(number) + ".ini"] = UnitFile(text);
  }
  fixture.files["Units/clean.ini"] = UnitFile("Force=1 " + kCyrillicSymbol + "\r\n");
  fixture.files["Units/empty.ini"] = UnitFile("");
  fixture.files["Units/BIG.INI"] = UnitFile(LargeUnitFile(4 << 20));
  fixture.files["Units/twin.ini"] = UnitFile("Twin=" + kLatinSymbol + kLatinSymbol);
  fixture.files["twin-outside"] = fixture.files["Units/twin.ini"];
  fixture.hard_links.emplace_back("Units/twin.ini", "twin-outside");
  fixture.files["Re.txt"] = {"old^>>new^_|second^>>other^_|",
                             "old^>>new^_|second^>>other^_|" + kRuleEntry};
  return fixture;
}

Tmpfs::Tmpfs(fs::path dir, const std::string& options) : dir_(std::move(dir)) {
  fs::create_directory(dir_);
  static const bool own_namespace =
      ::unshare(CLONE_NEWNS) == 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  mounted_ = own_namespace && ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

Tmpfs::~Tmpfs() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool Tmpfs::Remount(const std::string& options) const {
  return mounted_ && ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
}

Application::Application(fs::path dir, Fixture fixture)
    : dir_(std::move(dir)), fixture_(std::move(fixture)) {
  fs::create_directories(dir_ / "Units");
  fs::copy_file(DATAFIX_EXE, dir_ / "datafix");
  std::set<std::string> second_names;
  for (const auto& link : fixture_.hard_links) second_names.insert(link.second);
  for (const auto& [path, states] : fixture_.files) {
    if (second_names.count(path) == 0) WriteBytes(dir_ / path, states.before);
  }
  for (const auto& [first, second] : fixture_.hard_links) {
    fs::create_hard_link(dir_ / first, dir_ / second);
  }
}

ProgramRun Application::Run(std::vector<std::string> environment, User user) const {
  if (!environment.empty()) environment.emplace_back("LD_PRELOAD=" DATAFIX_FAULT_SHIM);
  return RunProgramWithEnvironment(dir_ / "datafix", "/", user, environment);
}

::testing::AssertionResult Application::EachFileHolds(bool old_allowed, bool new_allowed) const {
  for (const auto& [path, states] : fixture_.files) {
    const std::string content = ReadBytes(dir_ / path);
    if ((old_allowed && content == states.before) || (new_allowed && content == states.after)) {
      continue;
    }
    return ::testing::AssertionFailure()
           << path << " holds " << (old_allowed ? "neither its old nor " : "not ")
           << (new_allowed ? "its new content: " : "its old content: ")
           << Difference(content, new_allowed ? states.after : states.before);
  }
  return ::testing::AssertionSuccess();
}

int Application::CorrectedCount() const {
  int count = 0;
  for (const auto& [path, states] : fixture_.files) {
    if (states.before != states.after && ReadBytes(dir_ / path) == states.after) ++count;
  }
  return count;
}

int Application::StatusLeft() const {
  int status = 0;
  for (const auto& [path, states] : fixture_.files) {
    if (ReadBytes(dir_ / path) == states.after) continue;
    if (path.rfind("Units/", 0) == 0) status |= 1;
    if (path == "Re.txt") status |= 2;
  }
  return status;
}

::testing::AssertionResult Application::NothingElse(bool staging_allowed) const {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_)) {
    const std::string path = fs::relative(entry.path(), dir_).string();
    if (path == "datafix" || path == "Units" || fixture_.files.count(path) != 0) continue;
    if (staging_allowed && IsStagingName(entry.path())) continue;
    return ::testing::AssertionFailure() << "unexpected " << path;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace datafix::testing
