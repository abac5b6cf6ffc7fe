// FixUnitSymbols against a plain walk over the same bytes, and what must hold of any text:
// the length never changes, and a second correction changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corrections/unit_files.h"

namespace {

// Each "кгc" (EA E3 63) copied as "кгс" (EA E3 F1), every other byte as it is.
std::string Model(const std::string& text) {
  std::string corrected;
  std::size_t at = 0;
  while (at < text.size()) {
    const bool symbol =
        at + 2 < text.size() && text[at] == '\xEA' && text[at + 1] == '\xE3' && text[at + 2] == 'c';
    if (symbol) {
      corrected.append("\xEA\xE3\xF1");
      at += 3;
    } else {
      corrected.push_back(text[at]);
      at += 1;
    }
  }
  return corrected;
}

// libFuzzer keeps the input that makes the process abort.
void Require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string corrected = datafix::FixUnitSymbols(text);
  Require(corrected == Model(text));
  Require(corrected.size() == text.size());
  Require(datafix::FixUnitSymbols(corrected) == corrected);
  return 0;
}
