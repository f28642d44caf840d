// The logging facade: what a call costs when nothing takes it (the common case
// on every hot path), and what formatting and writing a line cost when on.
#include "common/logger/DefaultLoggerContext.hpp"
#include "common/logger/FileLoggingContext.hpp"
#include "common/logger/Log.hpp"
#include "common/util/ProcessSettings.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

using common::logger::DefaultLoggerContext;
using common::logger::FileLoggingContext;
using common::logger::Log;
using common::logger::LogArgument;
using common::logger::LogLevel;

const std::string OWNER = "transport-protocol";

// A bound per-connection context that logs nothing, as on a worker thread
// running a task of an unlogged connection.
class SilentContext : public common::logger::LoggerContext {
public:
    void close() override {}
    // Refuses each level, and log() is empty as well, so a line is dropped whichever of the two
    // the facade calls.
    bool isLogging(LogLevel) noexcept override { return false; }
    void log(LogLevel, std::string_view, const std::exception_ptr&, common::logger::LogArguments) override {}
    void newline() override {}
    void raw(LogLevel, std::string_view) override {}
};

// No context is bound to the thread here and no level test stands before the call, so the time
// includes handing over the three arguments of a line that is then dropped.
void BM_DisabledDebugWithArguments(benchmark::State& state) {
    int64_t sequence = 0;
    for (auto _ : state) {
        Log::debug("{}: Sending packet {} of {} bytes", OWNER, sequence, 1024);
        benchmark::DoNotOptimize(++sequence);
    }
}
BENCHMARK(BM_DisabledDebugWithArguments);

void BM_DisabledTraceBehindLevelTest(benchmark::State& state) {
    int64_t sequence = 0;
    for (auto _ : state) {
        // With tracing off the call is skipped together with its arguments, so what is timed is
        // the level test alone.
        if (Log::isTraceEnabled()) Log::trace("{}: Operation task is starting {}", OWNER, sequence);
        benchmark::DoNotOptimize(++sequence);
    }
}
BENCHMARK(BM_DisabledTraceBehindLevelTest);

void BM_DisabledDebugWithBoundContext(benchmark::State& state) {
    // Bound before the loop, so that binding is not timed, and cleared after it, so that later
    // benchmarks on this thread do not run with the silent context.
    Log::setupCurrentContext(std::make_shared<SilentContext>());
    int64_t sequence = 0;
    for (auto _ : state) {
        Log::debug("{}: Sending packet {} of {} bytes", OWNER, sequence, 1024);
        benchmark::DoNotOptimize(++sequence);
    }
    Log::clearCurrentContext();
}
BENCHMARK(BM_DisabledDebugWithBoundContext);

// Calls the formatter directly, with no level test, context or file, so the difference from
// BM_FileSinkLine is roughly what the sink adds.
void BM_PrepareLogLine(benchmark::State& state) {
    int64_t sequence = 0;
    for (auto _ : state) {
        const LogArgument arguments[] = {OWNER, sequence, 1024};
        auto line = DefaultLoggerContext::prepareLog(LogLevel::DEBUG, "{}: Sending packet {} of {} bytes", nullptr,
                                                     arguments);
        benchmark::DoNotOptimize(line.data());
        ++sequence;
    }
}
BENCHMARK(BM_PrepareLogLine);

void BM_FileSinkLine(benchmark::State& state) {
    // mkdtemp replaces the six X in the string's own buffer, so pattern must be writable and holds
    // the real directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "zentrope-logbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path dir = pattern;
    {
        // The inner block destroys the sink before remove_all deletes the directory that holds its
        // file.
        FileLoggingContext sink(LogLevel::DEBUG, dir / "bench.log", 2, 64 << 20, 30000);
        int64_t sequence = 0;
        for (auto _ : state) {
            const LogArgument arguments[] = {OWNER, sequence, 1024};
            sink.log(LogLevel::DEBUG, "{}: Sending packet {} of {} bytes", nullptr, arguments);
            ++sequence;
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileSinkLine);

} // namespace

int main(int argc, char** argv) {
    // The default context with no sink: no properties file, no watcher thread.
    common::util::ProcessSettings::set("zentrope.log.config", "/nonexistent/zentrope-logbench.properties");
    common::util::ProcessSettings::set("zentrope.log.nothread", "true");
    // Called after both settings, which must be in place when the context is made, and before the
    // loops, so that none of them pays for making it.
    Log::getDefaultContext();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
