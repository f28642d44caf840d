// What one sftp_ls costs the process, against the scripted SFTP subsystem
// behind a private sshd (tests/peers/sftp_scripted_server.py):
//   1. a directory without end, 1 KiB names and 1 KiB long names: the call
//      fails at the 16 MiB bound; peak RSS growth and the growth left after;
//   2. a listing just inside the bound (7,900 such entries): the same, with
//      the answer's size;
//   3. 100,000 entries of ordinary names (12 bytes, 60-byte long names): the
//      answer's size beside the peak growth it cost;
//   4. a directory without end of short names (8 bytes, 1-byte long names): the
//      call fails at the bound, which counts each entry's attributes too.
// Each row also reads the growth left 5 s after the call answered, and the
// peak once the answer is also serialized as a transport sends it.
// Goals: a listing that fails at the bound grows the process by less than
// 64 MiB at its peak; one that succeeds by at most twice its answer plus
// 16 MiB; 5 s after the answer, every row is back within 16 MiB.
// Each run goes through McpToolset::sftpLs, the tool's own handler, and
// reports KiB counters; the answer is freed before "after" is read, and read
// again after a malloc_trim to tell the allocator's keeping apart. sshd is
// stopped by its PID when the peer goes.
#include "client/SshClient.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "mcp/HandleRegistry.hpp"
#include "mcp/McpToolset.hpp"
#include "mcp/protocol/JsonRpc.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "peers/ScriptedSftpPeer.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace hx = testsupport::sftp_hex;
using Json = mcp::McpToolset::Json;

testsupport::ScriptedSftpPeer* peer = nullptr;

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"), -1 if missing.
long statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// REALPATH, STAT, OPENDIR and CLOSE answered; READDIR by `readdir`.
Json listingScenario(const Json& readdir) {
    const Json replies{{"16", hx::u8(104) + hx::ID + hx::u32(1) + "{str1}{str1}" + hx::u32(0)},
                       {"17", hx::u8(105) + hx::ID + hx::u32(4) + hx::u32(040755)},
                       {"11", hx::u8(102) + hx::ID + "{str1}"},
                       {"12", readdir},
                       {"4", hx::status(0, "OK")}};
    return Json::array({{{"read", 1}}, {{"send", hx::version(3)}}, {{"serve", {{"replies", replies}}}}});
}

// Pages of the generated entries, then EOF.
Json pages(int count, const std::string& page) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) list.push_back(page);
    list.push_back(hx::status(1, "EOF"));
    return list;
}

void listOnce(benchmark::State& state, const char* row, const Json& readdir, bool mustFail) {
    for (auto _ : state) {
        peer->play(listingScenario(readdir));
        const auto ssh = peer->connect();
        if (!ssh->isAuthenticated()) throw std::runtime_error("not authenticated: " + peer->log());
        mcp::HandleRegistry registry;
        const std::string sshId = registry.registerSsh(ssh);
        const auto opened = mcp::McpToolset::sftpOpen(Json{{"sshHandle", sshId}, {"remotePath", "/w"}}, registry);
        const std::string sftpId = opened.structuredContent["sftpHandle"];

        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
        const long base = statusKiB("VmRSS");
        std::size_t answer = 0;
        std::size_t wire = 0;
        std::string text;
        long peak = 0;
        {
            auto result = mcp::McpToolset::sftpLs(Json{{"sftpHandle", sftpId}, {"path", "d"}}, registry);
            const auto& whole = result.content[0]["text"].get_ref<const std::string&>(); // no copy of the answer
            text = whole.substr(0, 120);
            if (result.isError != mustFail) state.SkipWithError(("unexpected answer: " + text).c_str());
            answer = whole.size();
            peak = statusKiB("VmHWM") - base;
            // On to the wire: the result moved into its response, serialized as a transport does.
            Json reply = Json::object();
            reply["content"] = std::move(result.content);
            if (!result.structuredContent.is_null()) reply["structuredContent"] = std::move(result.structuredContent);
            reply["isError"] = result.isError;
            wire = mcp::protocol::JsonRpc::serialize(mcp::protocol::JsonRpc::result(2, std::move(reply))).size();
        }
        const long wirePeak = statusKiB("VmHWM") - base;
        const long after = statusKiB("VmRSS") - base;
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const long settled = statusKiB("VmRSS") - base;
        ::malloc_trim(0); // what of "after" is the allocator's keeping rather than ours
        const long trimmed = statusKiB("VmRSS") - base;
        state.counters["after_trim_growth_KiB"] = static_cast<double>(trimmed);
        state.counters["peak_growth_KiB"] = static_cast<double>(peak);
        state.counters["after_growth_KiB"] = static_cast<double>(after);
        state.counters["after_5s_growth_KiB"] = static_cast<double>(settled);
        state.counters["answer_KiB"] = static_cast<double>(answer / 1024);
        state.counters["wire_KiB"] = static_cast<double>(wire / 1024);
        state.counters["wire_peak_growth_KiB"] = static_cast<double>(wirePeak);
        const long peakGoal = mustFail ? 64 * 1024 - 1 : static_cast<long>(2 * (answer / 1024)) + 16 * 1024;
        const bool met = peak <= peakGoal && settled <= 16 * 1024;
        std::printf("%s: peak growth %ld KiB (goal at most %ld), after %ld KiB, 5 s later %ld KiB (goal at most "
                    "16384; %ld after malloc_trim), answer %zu KiB (%s): %s; serialized for the wire %zu KiB, "
                    "peak %ld KiB\n",
                    row, peak, peakGoal, after, settled, trimmed, answer / 1024, mustFail ? text.c_str() : "success",
                    met ? "goals met" : "GOAL MISSED", wire / 1024, wirePeak);
        registry.close();
        testsupport::ClientLogin::close(ssh);
    }
}

void BM_1_EndlessLongNames(benchmark::State& state) {
    listOnce(state, "1 endless 1 KiB names", hx::u8(104) + hx::ID + "{names:50:1024:1024:3}", true);
}
void BM_2_JustInsideTheBound(benchmark::State& state) {
    listOnce(state, "2 just inside the bound", pages(158, hx::u8(104) + hx::ID + "{names:50:1024:1024:3}"), false);
}
void BM_3_HundredThousandEntries(benchmark::State& state) {
    listOnce(state, "3 100000 entries", pages(100, hx::u8(104) + hx::ID + "{names:1000:12:60:3}"), false);
}
void BM_4_EndlessShortNames(benchmark::State& state) {
    listOnce(state, "4 endless short names", hx::u8(104) + hx::ID + "{names:1000:8:1:3}", true);
}

} // namespace

int main(int argc, char** argv) {
    common::publickey::installComponents();
    mcp::McpToolset::setFlags(false, true);
    benchmark::Initialize(&argc, argv);
    try {
        testsupport::ScriptedSftpPeer scripted(ZENTROPE_PEERS_DIR);
        if (const auto problem = scripted.start(); !problem.empty()) throw std::runtime_error(problem);
        peer = &scripted;
        using Fn = void (*)(benchmark::State&);
        const std::pair<const char*, Fn> rows[] = {{"1 endless 1 KiB names", BM_1_EndlessLongNames},
                                                   {"2 just inside the bound", BM_2_JustInsideTheBound},
                                                   {"3 100000 entries", BM_3_HundredThousandEntries},
                                                   {"4 endless short names", BM_4_EndlessShortNames}};
        for (const auto& [name, fn] : rows)
            benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
        peer = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sftp_listing_bench: %s\n", e.what());
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
