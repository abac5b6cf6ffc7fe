// The unit-symbol replacement over 64 MiB of unit-file text, beside memchr over the same
// bytes, the speed of simply reading memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "corrections/unit_files.h"
#include "sample_data.h"

namespace {

const std::string& SampleText() {
  static const std::string text = [] {
    std::mt19937_64 random(1);
    return datafix::bench::UnitFileText(random, std::size_t{64} << 20);
  }();
  return text;
}

// The text as it comes from the disk, about a third of its lines to correct. Restoring the
// mistakes between runs is left out of the time.
void BM_FixUnitSymbols(benchmark::State& state) {
  std::string text = SampleText();
  for (auto _ : state) {
    text = datafix::FixUnitSymbols(std::move(text));
    benchmark::DoNotOptimize(text.data());
    state.PauseTiming();
    text = SampleText();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FixUnitSymbols)->Unit(benchmark::kMillisecond)->UseRealTime();

// A text with nothing left to correct, as on a second run.
void BM_FixUnitSymbolsCorrected(benchmark::State& state) {
  std::string text = datafix::FixUnitSymbols(SampleText());
  for (auto _ : state) {
    text = datafix::FixUnitSymbols(std::move(text));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FixUnitSymbolsCorrected)->Unit(benchmark::kMillisecond)->UseRealTime();

// memchr for a byte the text never holds, so it reads every byte.
void BM_Memchr(benchmark::State& state) {
  const std::string& text = SampleText();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(text.data(), '\0', text.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Memchr)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
