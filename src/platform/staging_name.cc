#include "platform/staging_name.h"

namespace datafix::platform {

namespace {

constexpr char kPrefix[] = ".datafix-";
constexpr char kWritingSuffix[] = ".tmp";
constexpr char kCompleteSuffix[] = ".new";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
constexpr std::size_t kSuffixLength = sizeof kWritingSuffix - 1;
constexpr std::size_t kRandomDigits = 8;
constexpr std::size_t kHashDigits = 16;
// The hash of the content that earlier versions put in the name.
constexpr std::size_t kOldContentDigits = 16;
// Keeps a whole name well under the 255 bytes (Linux) or UTF-16 units (Windows) a name may
// have.
constexpr std::size_t kMaxWholeName = 160;

std::string Hex(std::uint64_t value, std::size_t digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(digits, '0');
  for (std::size_t at = digits; at > 0; --at, value >>= 4) text[at - 1] = kDigits[value & 0xF];
  return text;
}

bool IsLowerHex(const std::string& text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  for (std::size_t at = from; at < from + count; ++at) {
    const char c = text[at];
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// The value of `digits`, lowercase hexadecimal digits only.
std::uint64_t HexValue(const std::string& digits) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    value = (value << 4) | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

// Whether `text` ends in "-" and `digits` lowercase hexadecimal digits, with at least one
// byte before them.
bool EndsInDashAndHex(const std::string& text, std::size_t digits) {
  return text.size() >= 2 + digits && text[text.size() - digits - 1] == '-' &&
         IsLowerHex(text, text.size() - digits, digits);
}

std::uint64_t Fnv1a(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

// What stands for the target `name` in a staging name.
std::string TargetPart(const std::string& name) {
  if (name.size() <= kMaxWholeName) return name;
  std::size_t cut = kMaxWholeName;
  // A UTF-8 character has at most three continuation bytes (10xxxxxx) after its first.
  for (int back = 0; back < 3 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  return name.substr(0, cut) + "~" + Hex(Fnv1a(name), kHashDigits);
}

}  // namespace

std::string MakeStagingName(const std::string& name, std::uint32_t random) {
  return kPrefix + TargetPart(name) + "-" + Hex(random, kRandomDigits) + kWritingSuffix;
}

bool StagingNameHoldsTarget(const std::string& name) { return name.size() <= kMaxWholeName; }

std::string CompleteStagingName(const std::string& staging) {
  return staging.substr(0, staging.size() - kSuffixLength) + kCompleteSuffix;
}

bool IsCompleteStagingName(const std::string& staging) {
  return staging.size() >= kSuffixLength &&
         staging.compare(staging.size() - kSuffixLength, kSuffixLength, kCompleteSuffix) == 0;
}

std::optional<StagingName> ParseStagingName(const std::string& name) {
  if (name.size() < kPrefixLength + kSuffixLength || name.compare(0, kPrefixLength, kPrefix) != 0) {
    return std::nullopt;
  }
  const std::string suffix = name.substr(name.size() - kSuffixLength);
  StagingName staging;
  staging.complete = suffix == kCompleteSuffix;
  if (!staging.complete && suffix != kWritingSuffix) return std::nullopt;
  std::string rest = name.substr(kPrefixLength, name.size() - kPrefixLength - kSuffixLength);
  // An earlier version's ".tmp" name: the content's hash after the random digits.
  if (!staging.complete && EndsInDashAndHex(rest, kOldContentDigits) &&
      EndsInDashAndHex(rest.substr(0, rest.size() - 1 - kOldContentDigits), kRandomDigits)) {
    staging.content = HexValue(rest.substr(rest.size() - kOldContentDigits));
    rest.resize(rest.size() - 1 - kOldContentDigits);
  }
  if (!EndsInDashAndHex(rest, kRandomDigits)) return std::nullopt;
  std::string part = rest.substr(0, rest.size() - 1 - kRandomDigits);
  if (part.size() <= kMaxWholeName) {
    staging.target = std::move(part);
    return staging;
  }
  const std::size_t tilde = part.size() - 1 - kHashDigits;
  if (part.size() > kMaxWholeName + 1 + kHashDigits || part[tilde] != '~' ||
      !IsLowerHex(part, tilde + 1, kHashDigits)) {
    return std::nullopt;
  }
  return staging;
}

}  // namespace datafix::platform
