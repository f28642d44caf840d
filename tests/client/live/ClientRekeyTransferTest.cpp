// Real re-keys under load: sshd with "RekeyLimit 1M 1s" re-keys every
// megabyte and every second while 64 MiB go over SFTP, one row for each
// direction, and our own byte limit re-keys from our side too. The bound on
// a re-key's NEWKEYS never trips on an honest server, and every byte arrives
// as it was sent.
#include "client/sftp/SftpChannel.hpp"
#include "client/sftp/SftpHandle.hpp"

#include "common/events/Event.hpp"
#include "common/events/EventCodes.hpp"
#include "common/events/EventListener.hpp"
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
#include "orvanta/ssh/Connection.hpp"
#include "peers/LivePeers.hpp"
#include "peers/ScriptedSftpPeer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using client::sftp::SftpChannel;

// Both stay well below the int32_t limit (67108864 against 2147483647), which the casts of buffer
// offsets and lengths below depend on. SIZE must also stay a multiple of CHUNK, because the upload
// loop always writes whole chunks.
constexpr std::size_t SIZE = std::size_t{64} << 20;
constexpr std::size_t CHUNK = std::size_t{1} << 20;

// Seeding with the size makes the content repeatable from run to run. Each 64-bit word supplies
// eight bytes, lowest first, and the inner bound cuts the last word short: for a size of 10, the
// second word gives only two bytes.
std::vector<uint8_t> knownBytes(std::size_t size) {
    std::mt19937_64 random(size);
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const uint64_t word = random();
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) bytes[i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    return bytes;
}

// Counts completed exchanges through an atomic, so the test can read the total while the
// connection is still delivering events. It is attached after login, so the count is about re-keys
// and not the exchange that opened the connection.
class ExchangeCounter final : public common::events::EventListener {
public:
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() == common::events::EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) completed.fetch_add(1);
    }
    std::atomic<int> completed{0};
};

struct Direction {
    const char* name;
    bool download;
    friend void PrintTo(const Direction& d, std::ostream* os) { *os << d.name; }
};

class ClientRekeyTransfer : public testing::TestWithParam<Direction> {};

TEST_P(ClientRekeyTransfer, SshdReKeysEveryMegabyteAndSecondAndTheBytesArriveExact) {
    // Declared before the server, so the directories are destroyed after it and the key file and
    // the transferred file outlive sshd.
    testsupport::ScratchDirectory keys, files;
    testsupport::ClientLogin login;
    testsupport::SettingsScope settings;
    settings.set("zentrope.MaxNumBytesBeforeRekey", "1024000"); // ours re-key too
    settings.set("zentrope.ReplyTimeout", "5");
    std::filesystem::copy_file(login.publicKey(), keys.path() / "authorized_keys");
    testsupport::LiveServer sshd(testsupport::Server::SSHD,
                                 "AuthorizedKeysFile " + (keys.path() / "authorized_keys").string() +
                                     "\nSubsystem sftp internal-sftp\nRekeyLimit 1M 1s\n");
    if (const auto problem = sshd.start(); !problem.empty()) GTEST_SKIP() << problem;
    // The port is known only once sshd has started, and the host key has to be trusted before the
    // connect.
    ASSERT_TRUE(login.trust(sshd.port()));
    const auto client = login.connect(sshd.port(), testsupport::localUserName());
    ASSERT_TRUE(client->isAuthenticated()) << sshd.log();
    const auto counter = std::make_shared<ExchangeCounter>();
    client->getConnection()->addEventListener(counter);

    const auto bytes = knownBytes(SIZE);
    const auto path = files.path() / "file.bin";
    // The server runs on this machine, so the source is put straight on disk and only the download
    // itself crosses the connection.
    if (GetParam().download) testsupport::writeFile(path, bytes);
    {
        const auto sftp = std::make_shared<SftpChannel>(client->getConnection());
        if (GetParam().download) {
            const auto handle = sftp->openFile(path.string(), SftpChannel::OPEN_READ);
            // The spare byte keeps the last request from being empty: at 67108864 bytes read, the
            // loop still asks for min(1048576, 1) = 1 byte and can meet the end of the file. A
            // file that is too long fills that byte and fails the bound below.
            std::vector<uint8_t> got(SIZE + 1);
            std::size_t at = 0;
            for (;;) {
                // File offset and buffer offset are the same number, so a short read just moves
                // both on by what arrived.
                const auto n = handle->read(static_cast<int64_t>(at), got, static_cast<int32_t>(at),
                                            static_cast<int32_t>(std::min(CHUNK, got.size() - at)));
                if (n < 0) break;
                at += static_cast<std::size_t>(n);
                ASSERT_LE(at, SIZE);
            }
            handle->close();
            // Drops the spare byte, since vector equality compares lengths too.
            got.resize(at);
            ASSERT_EQ(at, SIZE);
            EXPECT_TRUE(got == bytes) << "the download differs";
        } else {
            const auto handle = sftp->openFile(path.string(), SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE |
                                                                  SftpChannel::OPEN_TRUNCATE);
            // 64 writes, the last from 66060288 up to exactly 67108864.
            for (std::size_t at = 0; at < SIZE; at += CHUNK)
                handle->write(static_cast<int64_t>(at), bytes, static_cast<int32_t>(at), static_cast<int32_t>(CHUNK));
            handle->close();
            const auto written = testsupport::readFile(path);
            // Has to come before the comparison, which walks as many bytes of the original as the
            // written file holds.
            ASSERT_EQ(written.size(), SIZE);
            EXPECT_TRUE(std::equal(written.begin(), written.end(), bytes.begin())) << "the upload differs";
        }
        sftp->close();
    }
    // Each 1024000 bytes of ours start one (65 in 64 MiB), sshd's megabytes and seconds more.
    EXPECT_GE(counter->completed.load(), 60) << sshd.log();
    EXPECT_TRUE(client->isConnectionOpen());
    std::cout << "[ measured ] " << GetParam().name << ": " << counter->completed.load() << " re-keys" << std::endl;
    client->getConnection()->removeEventListener(counter);
    testsupport::ClientLogin::close(client);
}

// The name becomes the suffix of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Directions, ClientRekeyTransfer,
                         testing::Values(Direction{"download", true}, Direction{"upload", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
