/*
 * Builds directory trees in memory as a map from relative path to old and new bytes, puts the old
 * state on disk, and later judges what the disk holds against the two states. A test takes a
 * Fixture from one of the builders and passes it to LayOut, then gives the same directory and
 * Fixture to the checks. The new bytes of unit files come from Corrected, so the checks rest on
 * its replacement rule. The checks only read the disk.
 */
#include "fault/fixture.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <set>

#include "support/files.h"

namespace fs = std::filesystem;

namespace datafix::testing {

std::string Corrected(const std::string& text) {
  std::string corrected;
  std::size_t at = 0;
  while (at < text.size()) {
    // Near the end compare() looks at the bytes that remain, so a symbol cut short there doesn't
    // match and is copied as it stands.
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

// The bytes of the file at `path`; nothing when there is no file to read there.
std::optional<std::string> Content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  return ReadBytes(path);
}

// Where `actual` parts from `expected`, for a failure message.
std::string Difference(const std::optional<std::string>& actual, const std::string& expected) {
  if (!actual) return "it is missing";
  // Ends at the shorter length when one text begins the other. For "abc" against an expected
  // "abXd" the message gives 3 bytes, parting from the expected 4 at byte 2.
  std::size_t at = 0;
  while (at < actual->size() && at < expected.size() && (*actual)[at] == expected[at]) ++at;
  return std::to_string(actual->size()) + " bytes, parting from the expected " +
         std::to_string(expected.size()) + " at byte " + std::to_string(at);
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The size test must come first, since the unsigned subtraction would wrap for a text shorter
  // than `end`.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string LargeUnitFile(std::size_t size) {
  std::string text;
  text.reserve(size);
  // The fixed seed makes each call with the same size return the same bytes, so a failure can be
  // repeated.
  std::uint32_t state = 12345;
  while (text.size() < size) {
    // Places a symbol at offsets 100, 4196, 8292 and so on, which spreads 64 of them over a 256
    // KiB file.
    if (text.size() % 4096 == 100) {
      text += kLatinSymbol;
    } else {
      state = state * 1103515245u + 12345u;
      // Takes the top byte because the low bits of a generator modulo 2^32 repeat after short
      // periods.
      text += static_cast<char>(state >> 24);
    }
  }
  // Cuts off the excess when a symbol added last runs past `size`.
  text.resize(size);
  return text;
}

Fixture LargeFixture() {
  Fixture fixture;
  for (int number = 1; number <= 14; ++number) {
    // File sizes climb with the number: unit-1 gets 20 lines with a symbol, unit-14 gets 280.
    std::string text = "[Unit]\r\nName=Unit " + std::to_string(number) + "\r\n";
    for (int line = 0; line < number * 20; ++line) {
      text += "Force" + std::to_string(line) + "=" + std::to_string(number * line) + " " +
              kLatinSymbol + "\r\n";
    }
    fixture.files["Units/unit-" + std::to_string(number) + ".ini"] = UnitFile(text);
  }
  fixture.files["Units/clean.ini"] = UnitFile("Force=1 " + kCyrillicSymbol + "\r\n");
  // Old and new are equal here, so CorrectedCount never counts this file.
  fixture.files["Units/empty.ini"] = UnitFile("");
  fixture.files["Units/BIG.INI"] = UnitFile(LargeUnitFile(4 << 20));
  fixture.files["Units/twin.ini"] = UnitFile("Twin=" + kLatinSymbol + kLatinSymbol);
  // Both names lead to one file on disk, so they need the same states.
  fixture.files["twin-outside"] = fixture.files["Units/twin.ini"];
  fixture.hard_links.emplace_back("Units/twin.ini", "twin-outside");
  // The new state is spelled out because it appends an entry rather than replacing symbols.
  fixture.files["Re.txt"] = {"old^>>new^_|second^>>other^_|",
                             "old^>>new^_|second^>>other^_|" + kRuleEntry};
  return fixture;
}

Fixture EveryKindFixture() {
  Fixture fixture;
  fixture.files["Units/small.ini"] = UnitFile("[Unit]\r\nName=Small\r\nForce0=10 " + kLatinSymbol +
                                              "\r\nForce1=20 " + kLatinSymbol + "\r\n");
  fixture.files["Units/BIG.INI"] = UnitFile(LargeUnitFile(256 << 10));
  fixture.files["Units/clean.ini"] = UnitFile("Force=1 " + kCyrillicSymbol + "\r\n");
  fixture.files["Units/empty.ini"] = UnitFile("");
  fixture.files["Units/twin.ini"] = UnitFile("Twin=" + kLatinSymbol + kLatinSymbol);
  fixture.files["twin-outside"] = fixture.files["Units/twin.ini"];
  fixture.hard_links.emplace_back("Units/twin.ini", "twin-outside");
  fixture.files["Re.txt"] = {"old^>>new^_|second^>>other^_|",
                             "old^>>new^_|second^>>other^_|" + kRuleEntry};
  return fixture;
}

void LayOut(const fs::path& dir, const Fixture& fixture) {
  fs::create_directories(dir / "Units");
  std::set<std::string> second_names;
  // Second names are left unwritten, as creating a hard link fails if its name already exists.
  for (const auto& link : fixture.hard_links) second_names.insert(link.second);
  for (const auto& [path, states] : fixture.files) {
    if (second_names.count(path) == 0 && fixture.missing.count(path) == 0) {
      WriteBytes(dir / path, states.before);
    }
  }
  // Links come after the files because the first name must exist by then; it therefore can't be
  // listed in `missing`.
  for (const auto& [first, second] : fixture.hard_links) {
    fs::create_hard_link(dir / first, dir / second);
  }
}

::testing::AssertionResult EachFileHolds(const fs::path& dir, const Fixture& fixture,
                                         bool old_allowed, bool new_allowed) {
  for (const auto& [path, states] : fixture.files) {
    const std::optional<std::string> content = Content(dir / path);
    const bool missing_before = fixture.missing.count(path) != 0;
    // An absent file passes only if it was absent at the start and the old state is allowed. One
    // that was absent at the start but exists now must hold the new content.
    if (content ? (old_allowed && !missing_before && *content == states.before) ||
                      (new_allowed && *content == states.after)
                : old_allowed && missing_before) {
      continue;
    }
    return ::testing::AssertionFailure()
           << path << " holds " << (old_allowed ? "neither its old nor " : "not ")
           << (new_allowed ? "its new content: " : "its old content: ")
           << Difference(content, new_allowed ? states.after : states.before);
  }
  return ::testing::AssertionSuccess();
}

int CorrectedCount(const fs::path& dir, const Fixture& fixture) {
  int count = 0;
  for (const auto& [path, states] : fixture.files) {
    // An absent file compares unequal to any string, and a hard-linked pair can add two.
    if (states.before != states.after && Content(dir / path) == states.after) ++count;
  }
  return count;
}

// Combines bits: 1 for a file under Units without its new content, 2 for Re.txt. If both kinds
// remain the result is 3; twin-outside sets no bit itself.
int StatusLeft(const fs::path& dir, const Fixture& fixture) {
  int status = 0;
  for (const auto& [path, states] : fixture.files) {
    if (Content(dir / path) == states.after) continue;
    if (path.rfind("Units/", 0) == 0) status |= 1;
    if (path == "Re.txt") status |= 2;
  }
  return status;
}

bool IsStagingName(const std::string& name) {
  return name.rfind(".datafix-", 0) == 0 && (EndsWith(name, ".tmp") || EndsWith(name, ".new"));
}

::testing::AssertionResult NothingElse(const fs::path& dir, const Fixture& fixture,
                                       const std::string& program, bool staging_allowed) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    // The generic form uses forward slashes on every platform, matching the keys of `files`.
    const std::string path = fs::relative(entry.path(), dir).generic_u8string();
    if (path == program || path == "Units" || fixture.files.count(path) != 0) continue;
    if (staging_allowed && IsStagingName(entry.path().filename().u8string())) continue;
    return ::testing::AssertionFailure() << "unexpected " << path;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace datafix::testing
