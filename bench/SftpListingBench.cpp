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
// Each row also reads the growth left 5 s after the call answered.
// Goals, with the peak counted until the response is serialized as a transport
// sends it: a listing that fails at the bound grows the process by less than
// 64 MiB at its peak; one that succeeds by at most twice its answer (the
// listing's JSON, the content text) plus 16 MiB; 5 s after the answer, every
// row is back within 16 MiB.
// Each call goes through an McpServer with McpToolset::sftpLs as its tool, and
// its response through JsonRpc::serialize as the transports call it; the bench
// reports KiB counters, the handler's own peak beside the wire's. The answer is
// freed before "after" is read, and read again after a malloc_trim to tell the
// allocator's keeping apart. sshd is stopped by its PID when the peer goes.
#include "client/SshClient.hpp"
#include "common/publickey/InstallComponents.hpp"
#include "mcp/HandleRegistry.hpp"
#include "mcp/McpToolset.hpp"
#include "mcp/protocol/JsonRpc.hpp"
#include "mcp/protocol/McpServer.hpp"
#include "mcp/protocol/McpSession.hpp"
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
#include <utility>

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

// A server with the one tool, sftp_ls of the bench's registry, so that the
// answer takes the way every call's takes: the handler, its result made the
// response, the response serialized as the transports serialize it.
struct Served {
    explicit Served(mcp::HandleRegistry& registry)
        : server({"sftp_listing_bench", "1"}, ""), session([](const mcp::protocol::Json&) {}) {
        server.addTool({"sftp_ls", "", Json{{"type", "object"}},
                        [this, &registry](const Json& args, mcp::protocol::McpSession&) {
                            auto result = mcp::McpToolset::sftpLs(args, registry);
                            handlerPeakKiB = statusKiB("VmHWM");
                            // No copy of the answer.
                            const auto& text = result.content[0]["text"].get_ref<const std::string&>();
                            answer = text.size();
                            head = text.substr(0, 120);
                            isError = result.isError;
                            return result;
                        }});
        const auto initialize = mcp::protocol::JsonRpc::request(
            1, "initialize",
            {{"protocolVersion", mcp::protocol::McpServer::latestProtocolVersion()},
             {"capabilities", Json::object()},
             {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
        if (!server.handleMessage(session, initialize)) throw std::runtime_error("initialize went unanswered");
        server.handleMessage(session, mcp::protocol::JsonRpc::notification("notifications/initialized"));
    }

    // The call's response as a transport writes it: its size.
    std::size_t call(const std::string& sftpId) {
        const auto request = mcp::protocol::JsonRpc::request(
            2, "tools/call", {{"name", "sftp_ls"}, {"arguments", {{"sftpHandle", sftpId}, {"path", "d"}}}});
        auto response = server.handleMessage(session, request);
        if (!response) throw std::runtime_error("the call went unanswered");
        return mcp::protocol::JsonRpc::serialize(std::move(*response)).size();
    }

    mcp::protocol::McpServer server;
    mcp::protocol::McpSession session;
    long handlerPeakKiB = 0;
    std::size_t answer = 0; // the content text, the listing's JSON
    std::string head;
    bool isError = false;
};

void listOnce(benchmark::State& state, const char* row, const Json& readdir, bool mustFail) {
    for (auto _ : state) {
        peer->play(listingScenario(readdir));
        const auto ssh = peer->connect();
        if (!ssh->isAuthenticated()) throw std::runtime_error("not authenticated: " + peer->log());
        mcp::HandleRegistry registry;
        const std::string sshId = registry.registerSsh(ssh);
        const auto opened = mcp::McpToolset::sftpOpen(Json{{"sshHandle", sshId}, {"remotePath", "/w"}}, registry);
        const std::string sftpId = opened.structuredContent["sftpHandle"];
        auto served = std::make_unique<Served>(registry);

        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
        const long base = statusKiB("VmRSS");
        const std::size_t wire = served->call(sftpId);
        const long wirePeak = statusKiB("VmHWM") - base;
        const long peak = served->handlerPeakKiB - base;
        const std::size_t answer = served->answer;
        const std::string text = served->head;
        if (served->isError != mustFail) state.SkipWithError(("unexpected answer: " + text).c_str());
        served.reset();
        const long after = statusKiB("VmRSS") - base;
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const long settled = statusKiB("VmRSS") - base;
        ::malloc_trim(0); // what of "after" is the allocator's keeping rather than ours
        const long trimmed = statusKiB("VmRSS") - base;
        state.counters["after_trim_growth_KiB"] = static_cast<double>(trimmed);
        state.counters["handler_peak_growth_KiB"] = static_cast<double>(peak);
        state.counters["after_growth_KiB"] = static_cast<double>(after);
        state.counters["after_5s_growth_KiB"] = static_cast<double>(settled);
        state.counters["answer_KiB"] = static_cast<double>(answer / 1024);
        state.counters["wire_KiB"] = static_cast<double>(wire / 1024);
        state.counters["wire_peak_growth_KiB"] = static_cast<double>(wirePeak);
        // The peak that counts is the wire's: the answer is not sent until it is serialized.
        const long peakGoal = mustFail ? 64 * 1024 - 1 : static_cast<long>(2 * (answer / 1024)) + 16 * 1024;
        const bool met = wirePeak <= peakGoal && settled <= 16 * 1024;
        std::printf("%s: peak growth %ld KiB serialized for the wire (goal at most %ld; the handler's own %ld), "
                    "after %ld KiB, 5 s later %ld KiB (goal at most 16384; %ld after malloc_trim), answer %zu KiB, "
                    "wire %zu KiB (%s): %s\n",
                    row, wirePeak, peakGoal, peak, after, settled, trimmed, answer / 1024, wire / 1024,
                    mustFail ? text.c_str() : "success", met ? "goals met" : "GOAL MISSED");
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
