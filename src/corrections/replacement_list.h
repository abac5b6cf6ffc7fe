#ifndef DATAFIX_CORRECTIONS_REPLACEMENT_LIST_H_
#define DATAFIX_CORRECTIONS_REPLACEMENT_LIST_H_

#include <optional>
#include <string>

// The replacement list "Re.txt": rules, each the replaced text, "^>>" and the text put in
// its place, every rule followed by the separator "^_|".
namespace datafix {

// What a list holds for the rule `from` -> `to`: from, "^>>", to, "^_|".
std::string RuleEntry(const std::string& from, const std::string& to);

// `list` with `entry` added, or nothing when `list` already holds the entry (an exact,
// case-sensitive search that ignores where rules begin). An empty list becomes the entry
// alone. Otherwise a separator and the entry are joined on, and then every "^_|^_|" in the
// whole text becomes one "^_|" in a single pass, so that an old trailing separator and the
// joined one merge.
std::optional<std::string> WithRuleEntry(const std::string& list, const std::string& entry);

// Adds the rule `from` -> `to` to "Re.txt" beside the executable unless the list already
// holds it, creating the list where it is missing; then to the list in the executable
// directory's VirtualStore copy, but only where that list exists. A list that exists but
// cannot be read or written, or that another program changed since it was read, is left as
// it is. First deals with the temporary files that an interrupted earlier run left beside the
// list (SettleLeftovers); while one of the list's stays, a missing list is not created.
// True when every list there is holds the entry.
bool AddReplacementRule(const std::string& from, const std::string& to);

}  // namespace datafix

#endif  // DATAFIX_CORRECTIONS_REPLACEMENT_LIST_H_
