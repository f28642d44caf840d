#pragma once
// Side-by-side rows registered in rounds, each round every row once, so that a
// machine that grows slower or faster over the minutes of a run moves all rows
// alike; each row keeps its own figures, and its median is taken over its runs.
#include <benchmark/benchmark.h>

#include <initializer_list>
#include <utility>

namespace bench_support {

using Row = std::pair<const char*, void (*)(benchmark::State&)>;

inline void registerRounds(std::initializer_list<Row> rows, int rounds) {
    for (int round = 0; round < rounds; ++round)
        for (const auto& [name, function] : rows)
            benchmark::RegisterBenchmark(name, function)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

} // namespace bench_support
