// Writes one benchmark data set: an application directory with "Units" and "Re.txt".
//   make_data many DIR   20,000 unit files of 1 to 4 KiB
//   make_data big DIR    one unit file of 200 MiB
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "sample_data.h"

namespace {

namespace fs = std::filesystem;

// Fixed, so that repeated runs draw the same numbers and work on the same data.
constexpr std::uint64_t kSeed = 20240501;

bool WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered and sets the fail bit on an error, so a write that
  // fails late still shows in good().
  out.close();
  return out.good();
}

}  // namespace

int main(int argc, char** argv) {
  const bool many = argc == 3 && std::strcmp(argv[1], "many") == 0;
  const bool big = argc == 3 && std::strcmp(argv[1], "big") == 0;
  if (!many && !big) {
    std::fprintf(stderr, "usage: make_data many|big DIR\n");
    return 2;
  }
  const fs::path dir = argv[2];
  fs::create_directories(dir / "Units");
  std::mt19937_64 random(kSeed);
  // Drawn before the unit files from the same generator: both modes get the same list, and another
  // rule count would change the unit files too.
  bool ok = WriteFile(dir / "Re.txt", datafix::bench::ReplacementListText(random, 300));
  if (many) {
    for (int i = 0; i < 20000 && ok; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "unit%05d.ini", i);
      // The remainder is 0 to 3072, so sizes run from 1024 to 4096 bytes inclusive.
      const std::size_t size = 1024 + static_cast<std::size_t>(random() % 3073);
      ok = WriteFile(dir / "Units" / name, datafix::bench::UnitFileText(random, size));
    }
  } else {
    ok = WriteFile(dir / "Units" / "big.ini",
                   datafix::bench::UnitFileText(random, std::size_t{200} << 20));
  }
  if (!ok) std::fprintf(stderr, "make_data: cannot write %s\n", dir.c_str());
  return ok ? 0 : 1;
}
