/*
 * Tests the handle registry with fake objects that count their closes, so no network is involved.
 * FakeKinds is the policy the registry template is built on: it names the object types, closes
 * them and describes SSH entries. Tests register shared objects, get string ids back, then look
 * up, snapshot or close through those ids and compare the fakes' counters. The later tests cover
 * the per-thread call record, parallel closing of SSH clients, and closers racing with readers and
 * new registrations.
 */
#include "mcp/HandleRegistry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mcp {
namespace {

using Json = nlohmann::ordered_json;

// Counts its closes; can be told to fail.
struct FakeObject {
    // Atomic because the concurrent tests close from several threads.
    std::atomic<int> closes{0};
    bool failClose = false;
    bool connected = true;
    void close() {
        // Counted before the throw, so a close that fails still shows up as one attempt.
        ++closes;
        if (failClose) throw std::runtime_error("close failed");
    }
};
// The number makes a distinct type for each kind, so handing an object to the wrong register
// method does not compile although the fakes behave alike.
template <int Kind>
struct Fake : FakeObject {};

struct FakeKinds {
    using Ssh = Fake<0>;
    using Shell = Fake<1>;
    using Sftp = Fake<2>;
    using SftpFile = Fake<3>;
    using Tunnel = Fake<4>;
    using Socket = Fake<5>;
    using SocketListener = Fake<6>;
    template <int Kind>
    static void closeObject(Fake<Kind>& o) { o.close(); }
    // Adds the SSH fields to an entry that already holds its id; createdAt follows afterwards. The
    // JSON type keeps insertion order, so the order of these lines shows in the output.
    static void describeSsh(const Ssh& o, Json& entry) {
        entry["connected"] = o.connected;
        entry["authenticated"] = false;
        entry["host"] = "127.0.0.1";
        entry["port"] = 22;
    }
};
using Registry = BasicHandleRegistry<FakeKinds>;

// A UTC timestamp whose fraction is either absent or exactly three, six or nine digits long.
const std::regex CREATED_AT(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z)");

TEST(HandleRegistryTest, FreshSnapshotHasEveryKindInOrderAndEmpty) {
    Registry registry;
    EXPECT_EQ(registry.snapshot().dump(),
              R"({"ssh":[],"shell":[],"sftp":[],"sftpfile":[],"tunnel":[],"socket":[],"socketlistener":[]})");
}

TEST(HandleRegistryTest, IdsAreKindPlusRandomVersion4Uuid) {
    Registry registry;
    const std::string ssh = registry.registerSsh(std::make_shared<Fake<0>>());
    const std::string listener = registry.registerSocketListener(std::make_shared<Fake<6>>());
    // The fixed 4 opening the third group is the UUID version, and 8, 9, a or b opening the fourth
    // is the variant.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // A UUID in text form has 36 characters: 4 for "ssh-" makes 40, and 15 for "socketlistener-"
    // makes 51.
    EXPECT_EQ(ssh.size(), 40u);
    EXPECT_EQ(listener.size(), 51u);
    EXPECT_EQ(ssh.rfind("ssh-", 0), 0u);
    EXPECT_EQ(listener.rfind("socketlistener-", 0), 0u);
    EXPECT_TRUE(std::regex_match(ssh.substr(4), uuid4)) << ssh;
    EXPECT_TRUE(std::regex_match(listener.substr(15), uuid4)) << listener;
}

TEST(HandleRegistryTest, SameObjectTwiceGetsTwoIdsAndClosingOneClosesIt) {
    Registry registry;
    auto shell = std::make_shared<Fake<1>>();
    const auto a = registry.registerShell(shell);
    const auto b = registry.registerShell(shell);
    EXPECT_NE(a, b);
    EXPECT_TRUE(registry.closeShell(a));
    EXPECT_EQ(shell->closes, 1);
    EXPECT_EQ(registry.shell(b), shell); // the other id still refers to the closed object
    EXPECT_EQ(registry.shell(a), nullptr);
}

TEST(HandleRegistryTest, CloseIsTrueOnceThenFalseAndOnlyForItsOwnKind) {
    Registry registry;
    auto sftp = std::make_shared<Fake<2>>();
    const auto id = registry.registerSftp(sftp);
    // Closing through another kind's method must neither close the object nor drop the handle,
    // which the lookups below confirm.
    EXPECT_FALSE(registry.closeSsh(id));
    EXPECT_EQ(registry.ssh(id), nullptr);
    EXPECT_EQ(registry.sftp(id), sftp); // still registered
    EXPECT_TRUE(registry.closeSftp(id));
    EXPECT_FALSE(registry.closeSftp(id));
    EXPECT_EQ(sftp->closes, 1);
    EXPECT_FALSE(registry.closeSftp("sftp-unknown"));
}

TEST(HandleRegistryTest, FailedCloseAnswersFalseAndRemovesTheHandle) {
    Registry registry;
    auto socket = std::make_shared<Fake<5>>();
    socket->failClose = true;
    const auto id = registry.registerSocket(socket);
    // The handle goes even though the close threw, so it cannot be tried again. False therefore
    // covers a failed close as well as an unknown id.
    EXPECT_FALSE(registry.closeSocket(id));
    EXPECT_EQ(registry.socket(id), nullptr);
    EXPECT_EQ(registry.snapshot()["socket"].size(), 0u);
}

TEST(HandleRegistryTest, NullObjectIsRefusedBeforeAnythingIsStored) {
    Registry registry;
    EXPECT_THROW(registry.registerTunnel(nullptr), std::invalid_argument);
    EXPECT_EQ(registry.snapshot()["tunnel"].size(), 0u);
}

TEST(HandleRegistryTest, SnapshotEntriesCarryIdCreatedAtAndSshState) {
    Registry registry;
    auto ssh = std::make_shared<Fake<0>>();
    ssh->connected = false;
    const auto sshId = registry.registerSsh(ssh);
    const auto fileId = registry.registerSftpFile(std::make_shared<Fake<3>>());
    // Parsed back into the ordered type, so the key order checked below is the order in the text.
    const Json snap = Json::parse(registry.snapshot().dump()); // valid JSON text

    ASSERT_EQ(snap["ssh"].size(), 1u);
    const Json& s = snap["ssh"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "connected", "authenticated", "host", "port", "createdAt"}));
    EXPECT_EQ(s["id"], sshId);
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["port"], 22);
    EXPECT_TRUE(std::regex_match(s["createdAt"].get<std::string>(), CREATED_AT)) << s["createdAt"];

    ASSERT_EQ(snap["sftpfile"].size(), 1u);
    const Json& f = snap["sftpfile"][0];
    EXPECT_EQ(f.size(), 2u);
    EXPECT_EQ(f["id"], fileId);
    EXPECT_TRUE(std::regex_match(f["createdAt"].get<std::string>(), CREATED_AT));
}

TEST(HandleRegistryTest, CloseClosesEveryHandleOfEveryKindAndGoesOnAfterFailures) {
    Registry registry;
    auto ssh = std::make_shared<Fake<0>>();
    // The first kind in snapshot order is made to fail, and the counters below show that the
    // remaining kinds are still closed.
    ssh->failClose = true;
    auto shell = std::make_shared<Fake<1>>();
    auto tunnel = std::make_shared<Fake<4>>();
    auto listener = std::make_shared<Fake<6>>();
    registry.registerSsh(ssh);
    registry.registerShell(shell);
    registry.registerTunnel(tunnel);
    registry.registerSocketListener(listener);
    registry.close();
    registry.close(); // a second close meets nothing
    EXPECT_EQ(ssh->closes, 1);
    EXPECT_EQ(shell->closes, 1);
    EXPECT_EQ(tunnel->closes, 1);
    EXPECT_EQ(listener->closes, 1);
    EXPECT_EQ(registry.snapshot().dump(),
              R"({"ssh":[],"shell":[],"sftp":[],"sftpfile":[],"tunnel":[],"socket":[],"socketlistener":[]})");
}

// What a call registered, recorded on its thread: nested records keep their
// own, other threads' registrations are not in it, and closeHandles closes
// exactly those, of whatever kind.
TEST(HandleRegistryTest, CallRecordHoldsWhatThisThreadRegisteredAndClosesThatOnly) {
    Registry registry;
    auto ssh = std::make_shared<Fake<0>>();
    auto tunnel = std::make_shared<Fake<4>>();
    auto inner = std::make_shared<Fake<2>>();
    auto elsewhere = std::make_shared<Fake<5>>();
    // Registered while no record exists, so its id must be absent from the record and it must
    // survive closeHandles.
    const std::string before = registry.registerShell(std::make_shared<Fake<1>>()); // before any record
    handles::CallRecord record;
    const std::string sshId = registry.registerSsh(ssh);
    {
        handles::CallRecord nested;
        const std::string innerId = registry.registerSftp(inner);
        // While it lives, the nested record takes the registration for itself; the outer one does
        // not receive it afterwards either, as its ids below show.
        EXPECT_EQ(nested.ids(), std::vector<std::string>{innerId});
    }
    // Joined at once, so this registration surely happens while the record is alive and is left
    // out because of its thread, not its timing.
    std::thread([&] { registry.registerSocket(elsewhere); }).join();
    const std::string tunnelId = registry.registerTunnel(tunnel);
    EXPECT_EQ(record.ids(), (std::vector<std::string>{sshId, tunnelId}));

    registry.closeHandles(record.ids());
    EXPECT_EQ(ssh->closes, 1);
    EXPECT_EQ(tunnel->closes, 1);
    EXPECT_EQ(inner->closes, 0);
    EXPECT_EQ(elsewhere->closes, 0);
    EXPECT_EQ(registry.snapshot()["ssh"].size(), 0u);
    EXPECT_EQ(registry.snapshot()["tunnel"].size(), 0u);
    EXPECT_EQ(registry.snapshot()["shell"][0]["id"], before);
    EXPECT_FALSE(registry.closeHandle(sshId)) << "closed once";
    // The prefix belongs to no kind, which is answered with false and not with an exception.
    EXPECT_FALSE(registry.closeHandle("nope-1"));
}

// SSH clients close in parallel: each waits for its own transport, and one
// slow close does not hold the rest. Every close here waits until all of them
// are inside at once, which only parallel closes can be.
constexpr int kParallelClients = 8;
// Counts entries and is not lowered again. Global, like the counter below it, because closeObject
// is static and has no test object to reach.
std::atomic<int> closesInside{0};
std::atomic<int> closesThatMetAll{0};

// Declaring closeObject here would hide the inherited template, so the using declaration brings it
// back for the other kinds. For Fake<0> both match, and the plain function wins over the template.
struct WaitingKinds : FakeKinds {
    using FakeKinds::closeObject;
    static void closeObject(Fake<0>& o) {
        ++closesInside;
        // The deadline turns sequential closing into a failed check instead of a hang. The first
        // seven closes would each time out, the eighth would find the count at 8, and
        // closesThatMetAll would end at 1 instead of 8.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (closesInside.load() < kParallelClients && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (closesInside.load() == kParallelClients) ++closesThatMetAll;
        o.close();
    }
};

TEST(HandleRegistryTest, CloseClosesSshClientsInParallel) {
    BasicHandleRegistry<WaitingKinds> registry;
    std::vector<std::shared_ptr<Fake<0>>> clients;
    for (int i = 0; i < kParallelClients; ++i) registry.registerSsh(clients.emplace_back(std::make_shared<Fake<0>>()));
    auto shell = std::make_shared<Fake<1>>();
    registry.registerShell(shell);
    registry.close();
    EXPECT_EQ(closesThatMetAll.load(), kParallelClients);
    for (const auto& client : clients) EXPECT_EQ(client->closes, 1);
    EXPECT_EQ(shell->closes, 1);
    EXPECT_EQ(registry.snapshot()["ssh"].size(), 0u);
}

TEST(HandleRegistryTest, ConcurrentClosesCloseEachObjectExactlyOnce) {
    Registry registry;
    constexpr int objects = 200;
    std::vector<std::shared_ptr<Fake<5>>> sockets;
    std::vector<std::string> ids;
    for (int i = 0; i < objects; ++i) {
        sockets.push_back(std::make_shared<Fake<5>>());
        ids.push_back(registry.registerSocket(sockets.back()));
    }
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Thread 0 closes the whole registry while the five others try each id, so every
            // socket is contested by six threads.
            if (t == 0) {
                registry.close();
                return;
            }
            for (const auto& id : ids)
                if (registry.closeSocket(id)) ++wins;
        });
    }
    // Readers and writers alongside the closers.
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            // Taken while entries are disappearing; the loop checks that those still listed are
            // well formed and makes no claim about how many there are.
            const Json snap = registry.snapshot();
            for (const auto& e : snap["socket"])
                EXPECT_TRUE(e["createdAt"].is_null() || e["createdAt"].is_string());
        }
    });
    threads.emplace_back([&] {
        // The result is ignored because the registry-wide close may take the shell first, in which
        // case closeShell answers false.
        for (int i = 0; i < 200; ++i) registry.closeShell(registry.registerShell(std::make_shared<Fake<1>>()));
    });
    for (auto& t : threads) t.join();
    for (const auto& s : sockets) EXPECT_EQ(s->closes, 1);
    // An upper bound and not an equality: sockets taken by the registry-wide close add no win,
    // while a total above 200 would mean that some id was closed successfully twice.
    EXPECT_LE(wins.load(), objects);
    EXPECT_EQ(registry.snapshot()["socket"].size(), 0u);
}

} // namespace
} // namespace mcp
