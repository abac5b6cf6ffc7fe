#include "corrections/replacement_list.h"

#include <algorithm>
#include <vector>

#include "batch/whole_file_batch.h"
#include "platform/platform.h"

namespace datafix {

namespace {

constexpr char kArrow[] = "^>>";
constexpr char kSeparator[] = "^_|";
constexpr char kDoubleSeparator[] = "^_|^_|";

// `text` with every "^_|^_|" made "^_|", scanning once from the start: a run of three
// separators becomes two.
std::string CollapseDoubleSeparators(const std::string& text) {
  constexpr std::size_t kDoubleLength = sizeof kDoubleSeparator - 1;
  std::string result;
  result.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(kDoubleSeparator); at != std::string::npos;
       at = text.find(kDoubleSeparator, from)) {
    result.append(text, from, at - from).append(kSeparator);
    from = at + kDoubleLength;
  }
  return result.append(text, from);
}

// Adds `entry` to the list at `path`, creating the list where it is missing if `may_create`;
// false when the list may still lack the entry.
bool AddEntryTo(const std::string& dir, const std::string& entry, bool may_create) {
  const std::vector<std::string> waiting = platform::SettleLeftovers(dir);
  const std::string path = dir + platform::kPathSeparator + "Re.txt";
  platform::FileStamp stamp;
  // A list that cannot be read is left alone: writing the entry alone in its place would
  // destroy every rule it holds.
  const std::optional<std::string> list = ReadFileAndStamp(path, &stamp);
  if (!list) return false;
  // A temporary file that stays may hold the whole missing list: a new list of the rule alone
  // would stand in its way, and the next run would remove it as one whose target is there.
  if (!stamp.exists && std::find(waiting.begin(), waiting.end(), "Re.txt") != waiting.end()) {
    return false;
  }
  if (!stamp.exists && !may_create) return true;
  const std::optional<std::string> updated = WithRuleEntry(*list, entry);
  // Another run may have added the entry meanwhile.
  const auto lacks_entry = [&entry](const std::string& now) {
    return WithRuleEntry(now, entry).has_value();
  };
  return !updated || WriteWholeFile(path, *updated, stamp, lacks_entry);
}

}  // namespace

std::string RuleEntry(const std::string& from, const std::string& to) {
  return from + kArrow + to + kSeparator;
}

std::optional<std::string> WithRuleEntry(const std::string& list, const std::string& entry) {
  if (list.empty()) return entry;
  if (list.find(entry) != std::string::npos) return std::nullopt;
  return CollapseDoubleSeparators(list + kSeparator + entry);
}

bool AddReplacementRule(const std::string& from, const std::string& to) {
  const std::string program_dir = platform::ProgramDir();
  if (program_dir.empty()) return false;
  const std::string entry = RuleEntry(from, to);
  bool done = AddEntryTo(program_dir, entry, true);
  // A list created in the store would hide the application's own from it.
  if (const std::optional<std::string> store = platform::VirtualStoreDir(program_dir)) {
    done = AddEntryTo(*store, entry, false) && done;
  }
  return done;
}

}  // namespace datafix
