#ifndef DATAFIX_BENCH_SAMPLE_DATA_H_
#define DATAFIX_BENCH_SAMPLE_DATA_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

// Made-up application data in Windows-1251 for the benchmarks. The same seed gives the same
// bytes on every machine: only the generator's raw output is used, never a distribution,
// whose results the standard leaves to each library.
namespace datafix::bench {

// A unit file's text of exactly `size` bytes: "[Section]" headers and "Key=value" lines with
// CR LF ends, Latin keys and Cyrillic values, about a third of the lines holding the unit
// symbol typed with a Latin c and a few holding it typed right.
std::string UnitFileText(std::mt19937_64& random, std::size_t size);

// A replacement list of `rules` rules between Cyrillic words, each followed by "^_|".
std::string ReplacementListText(std::mt19937_64& random, int rules);

}  // namespace datafix::bench

#endif  // DATAFIX_BENCH_SAMPLE_DATA_H_
