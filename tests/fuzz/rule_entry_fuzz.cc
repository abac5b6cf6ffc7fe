// RuleEntry and WithRuleEntry against plain models of their own, and what must hold of any
// list: a list that is left alone holds the entry, and once the entry has been added the
// next run finds it. The input is: the length of `from`, the length of `to` (a first byte
// with its high bit set asks for the tool's own rule instead), their bytes, then the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "corrections/replacement_list.h"

namespace {

const std::string kSeparator = "^_|";

// Whether `needle` stands anywhere in `haystack`, trying every place in turn.
bool Holds(const std::string& haystack, const std::string& needle) {
  for (std::size_t at = 0; at + needle.size() <= haystack.size(); ++at) {
    if (haystack.compare(at, needle.size(), needle) == 0) return true;
  }
  return false;
}

std::optional<std::string> ModelWithEntry(const std::string& list, const std::string& entry) {
  if (list.empty()) return entry;
  if (Holds(list, entry)) return std::nullopt;
  const std::string joined = list + kSeparator + entry;
  std::string collapsed;
  std::size_t at = 0;
  while (at < joined.size()) {
    if (joined.compare(at, 2 * kSeparator.size(), kSeparator + kSeparator) == 0) {
      collapsed += kSeparator;
      at += 2 * kSeparator.size();
    } else {
      collapsed += joined[at++];
    }
  }
  return collapsed;
}

// libFuzzer keeps the input that makes the process abort.
void Require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string from = "\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xEE\xE9";
  std::string to = "\xE0\xF0\xEC\xE8\xF0\xEE\xE2\xE0\xED\xED\xEE\xE9";
  std::size_t at = 0;
  if (input.size() >= 2 && (data[0] & 0x80) == 0) {
    from = input.substr(2, data[0] % 16);
    to = input.substr(2 + from.size(), data[1] % 16);
    at = 2 + from.size() + to.size();
  }
  const std::string list = input.substr(std::min(at, input.size()));

  const std::string entry = datafix::RuleEntry(from, to);
  Require(entry == from + "^>>" + to + kSeparator);
  const std::optional<std::string> updated = datafix::WithRuleEntry(list, entry);
  Require(updated == ModelWithEntry(list, entry));
  if (!updated) {
    Require(Holds(list, entry));
    return 0;
  }
  // The collapse of separators can only cut into an entry that starts with one or holds two
  // in a row; no rule of the tool's does.
  if (entry.compare(0, kSeparator.size(), kSeparator) != 0 &&
      !Holds(entry, kSeparator + kSeparator)) {
    Require(Holds(*updated, entry));
    Require(!datafix::WithRuleEntry(*updated, entry));
  }
  return 0;
}
