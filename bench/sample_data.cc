/*
 * Builds random Windows-1251 text in memory for the benchmarks. Unit files grow line by line, with
 * a section header now and then, until they reach the asked size; replacement lists are pairs of
 * random words. Every draw advances the caller's generator, so the order of calls decides the
 * content.
 */
#include "sample_data.h"

#include <iterator>

namespace datafix::bench {

namespace {

// A number below `bound`.
std::size_t Below(std::mt19937_64& random, std::size_t bound) {
  return static_cast<std::size_t>(random() % bound);
}

// A lower-case Cyrillic word: Windows-1251 puts "а" to "я" at E0 to FF.
std::string Word(std::mt19937_64& random) {
  std::string word(3 + Below(random, 9), '\0');
  for (char& letter : word) letter = static_cast<char>(0xE0 + Below(random, 32));
  return word;
}

std::string Line(std::mt19937_64& random) {
  static const char* const kKeys[] = {"Name",    "Caption", "Force", "Mass",    "Length",
                                      "Comment", "Code",    "Load",  "Section", "Description"};
  std::string line = kKeys[Below(random, std::size(kKeys))];
  line += '=';
  // 0 to 3 give the mistyped symbol, 4 the right one, 5 to 11 one to five words.
  const std::size_t kind = Below(random, 12);
  if (kind < 4) {
    // "кгc" with a Latin c, the mistake the tool corrects.
    line += std::to_string(Below(random, 10000)) + " \xEA\xE3\x63";
  } else if (kind == 4) {
    line += std::to_string(Below(random, 10000)) + " \xEA\xE3\xF1";
  } else {
    for (std::size_t words = 1 + Below(random, 5); words > 0; --words) {
      line += Word(random);
      if (words > 1) line += ' ';
    }
  }
  return line + "\r\n";
}

}  // namespace

std::string UnitFileText(std::mt19937_64& random, std::size_t size) {
  std::string text;
  // A pass adds at most 88 bytes (a 15-byte header, a 73-byte line), so the overshoot fits the
  // reserve.
  text.reserve(size + 128);
  while (text.size() < size) {
    if (Below(random, 10) == 0) text += "[" + Word(random) + "]\r\n";
    text += Line(random);
  }
  // The cut may fall mid-line, even between CR and LF.
  text.resize(size);
  return text;
}

std::string ReplacementListText(std::mt19937_64& random, int rules) {
  std::string list;
  for (int rule = 0; rule < rules; ++rule) {
    list += Word(random) + "^>>" + Word(random) + "^_|";
  }
  return list;
}

}  // namespace datafix::bench
