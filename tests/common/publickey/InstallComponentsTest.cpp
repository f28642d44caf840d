// Every entry point installs the algorithm registry itself. This program's
// main installs nothing, and ctest runs each test in a process of its own, so
// each case starts without a registry.
#include "common/publickey/InstallComponents.hpp"

#include "common/publickey/SshPrivateKeyFileFactory.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/ssh/SshContext.hpp"
#include "orvanta/ssh/TransportTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using common::publickey::SshPrivateKeyFileFactory;
using common::publickey::SshPublicKeyFileFactory;
using common::ssh::components::ComponentManager;

// The public key of RFC 8032's first Ed25519 test vector, as an SSH blob.
std::vector<uint8_t> ed25519Blob() {
    const std::vector<uint8_t> key = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                      0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                      0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    common::util::ByteArrayWriter writer;
    writer.writeString("ssh-ed25519");
    writer.writeBinaryString(key);
    return writer.toByteArray();
}

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

class ClientContext : public transport_test::TestSshContext {};

struct EntryPoint {
    const char* name;
    std::function<void()> enter;
    friend void PrintTo(const EntryPoint& e, std::ostream* os) { *os << e.name; }
};

const EntryPoint ENTRY_POINTS[] = {
    {"SshContext", [] { ClientContext context; }},
    {"PublicKeyBlob",
     [] { EXPECT_EQ(SshPublicKeyFileFactory::decodeSSH2PublicKey(ed25519Blob())->getAlgorithm(), "ssh-ed25519"); }},
    {"PublicKeyBlobOfANamedType",
     [] {
         EXPECT_EQ(SshPublicKeyFileFactory::decodeSSH2PublicKey("ssh-ed25519", ed25519Blob())->getAlgorithm(),
                   "ssh-ed25519");
     }},
    {"PublicKeyText",
     [] {
         const std::string line = "ssh-ed25519 " + common::util::Base64::encodeBytes(ed25519Blob(), true) + " test\n";
         EXPECT_EQ(SshPublicKeyFileFactory::parse(bytesOf(line))->toPublicKey()->getAlgorithm(), "ssh-ed25519");
     }},
    // Installed before the bytes are looked at, even bytes no reader takes.
    {"PrivateKeyFile",
     [] { EXPECT_THROW(SshPrivateKeyFileFactory::parse(bytesOf("not a key")), common::util::IOException); }},
};

class InstallComponentsTest : public testing::TestWithParam<EntryPoint> {};

TEST_P(InstallComponentsTest, EntryPointInstallsTheRegistryWithTheCertificateTypes) {
    GetParam().enter();
    const auto names = ComponentManager::getInstance().supportedPublicKeys().toArray();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "ecdsa-sha2-nistp256-cert-v01@openssh.com");
    for (const char* certificate : {"ssh-ed25519-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com",
                                    "rsa-sha2-512-cert-v01@openssh.com"})
        EXPECT_NE(std::find(names.begin(), names.end(), certificate), names.end()) << certificate;
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, InstallComponentsTest, testing::ValuesIn(ENTRY_POINTS),
                         [](const testing::TestParamInfo<EntryPoint>& info) { return std::string(info.param.name); });

TEST(InstallComponentsTest, ConcurrentAndRepeatedCallsInstallOnceAndKeepTheBuiltRegistry) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { common::publickey::installComponents(); });
    for (auto& t : threads) t.join();
    const ComponentManager* built = &ComponentManager::getInstance();
    common::publickey::installComponents();
    ClientContext context; // installs again
    EXPECT_EQ(&ComponentManager::getInstance(), built);
}

} // namespace
