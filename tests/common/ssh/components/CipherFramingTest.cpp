/*
 * Checks that each cipher reports correctly how it treats a packet's 4-byte length field and how
 * long its authentication tag is. A table of expected rows is looked up by cipher name and
 * compared with the getters, first for the ciphers in the registry and then for those made
 * straight from their factories. The last test encrypts a small packet with each registered
 * client-to-server cipher and checks that the bytes behave as the reported framing says.
 */
#include "common/ssh/components/SshCipher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/ssh/components/SshCipherFactory.hpp"
#include "common/ssh/components/jce/AES128Cbc.hpp"
#include "common/ssh/components/jce/AES192Cbc.hpp"
#include "common/ssh/components/jce/AES256Cbc.hpp"
#include "common/ssh/components/jce/ArcFour.hpp"
#include "common/ssh/components/jce/ArcFour128.hpp"
#include "common/ssh/components/jce/ArcFour256.hpp"
#include "common/ssh/components/jce/BlowfishCbc.hpp"
#include "common/ssh/components/jce/ChaCha20Poly1305.hpp"
#include "common/ssh/components/jce/JCEProvider.hpp"
#include "common/ssh/components/jce/TripleDesCbc.hpp"
#include "common/util/Errors.hpp"
#include "common/util/UnsignedInteger64.hpp"

namespace common::ssh::components {
namespace {

using Bytes = std::vector<uint8_t>;
using enum LengthFraming;

// One expected row. The name must equal the cipher's registered key exactly, and tagLength is in
// bytes, 0 for a cipher that writes no tag.
struct Framing {
    const char* name;
    LengthFraming framing;
    int32_t tagLength;
};

// Every cipher the stack knows, the registry's and the ones it leaves out by default.
const Framing FRAMINGS[] = {
    {"none", ENCRYPTED_WITH_PACKET, 0},
    {"aes128-cbc", ENCRYPTED_WITH_PACKET, 0},
    {"aes192-cbc", ENCRYPTED_WITH_PACKET, 0},
    {"aes256-cbc", ENCRYPTED_WITH_PACKET, 0},
    {"aes128-ctr", ENCRYPTED_WITH_PACKET, 0},
    {"aes192-ctr", ENCRYPTED_WITH_PACKET, 0},
    {"aes256-ctr", ENCRYPTED_WITH_PACKET, 0},
    {"3des-cbc", ENCRYPTED_WITH_PACKET, 0},
    {"3des-ctr", ENCRYPTED_WITH_PACKET, 0},
    {"blowfish-cbc", ENCRYPTED_WITH_PACKET, 0},
    {"arcfour", ENCRYPTED_WITH_PACKET, 0},
    {"arcfour128", ENCRYPTED_WITH_PACKET, 0},
    {"arcfour256", ENCRYPTED_WITH_PACKET, 0},
    {"aes128-gcm@openssh.com", CLEAR_AUTHENTICATED, 16},
    {"aes256-gcm@openssh.com", CLEAR_AUTHENTICATED, 16},
    {"chacha20-poly1305@openssh.com", ENCRYPTED_SEPARATELY, 16},
};

// Returns null for a name without a row, so callers must check before use. Otherwise the pointer
// refers to the static table and stays valid.
const Framing* framingOf(const std::string& name) {
    const auto it = std::find_if(std::begin(FRAMINGS), std::end(FRAMINGS),
                                 [&](const Framing& f) { return name == f.name; });
    return it == std::end(FRAMINGS) ? nullptr : &*it;
}

void expectFraming(const SshCipher& cipher, const Framing& expected) {
    EXPECT_EQ(cipher.getLengthFraming(), expected.framing);
    EXPECT_EQ(cipher.getTagLength(), expected.tagLength);
    // The tag the cipher writes is the tag after the packet, and only an AEAD writes one.
    EXPECT_EQ(cipher.getMacLength(), expected.tagLength);
    EXPECT_EQ(cipher.isMAC(), expected.tagLength > 0);
}

class CipherFramingTest : public ::testing::Test {
protected:
    // GoogleTest runs this once, before the first test of the suite, so the providers are loaded
    // before any cipher is created.
    static void SetUpTestSuite() { jce::JCEProvider::loadProviders(); } // Blowfish and RC4 are in "legacy"
};

TEST_F(CipherFramingTest, EveryRegisteredCipherTellsItsFraming) {
    const auto& registry = ComponentManager::getInstance();
    for (const auto* table : {&registry.supportedSsh2CiphersCS(), &registry.supportedSsh2CiphersSC()}) {
        // With an empty table the loop below would pass without having checked anything.
        ASSERT_GT(table->size(), 0u);
        for (const auto& name : table->names()) {
            SCOPED_TRACE(name);
            const Framing* expected = framingOf(name);
            // Registering a new cipher makes this fail until FRAMINGS gets a row for it.
            ASSERT_NE(expected, nullptr) << "a registered cipher without its framing row";
            expectFraming(*table->getInstance(name), *expected);
        }
    }
}

TEST_F(CipherFramingTest, CiphersOffByDefaultTellTheirsToo) {
    const struct {
        std::shared_ptr<const SshCipherFactory> factory;
        bool legacy; // from OpenSSL's legacy provider, which a system may lack
    } factories[] = {
        {std::make_shared<jce::AES128Cbc::AES128CbcFactory>(), false},
        {std::make_shared<jce::AES192Cbc::AES192CbcFactory>(), false},
        {std::make_shared<jce::AES256Cbc::AES256CbcFactory>(), false},
        {std::make_shared<jce::TripleDesCbc::TripleDesCbcFactory>(), false},
        {std::make_shared<jce::BlowfishCbc::BlowfishCbcFactory>(), true},
        {std::make_shared<jce::ArcFour::ArcFourFactory>(), true},
        {std::make_shared<jce::ArcFour128::ArcFour128Factory>(), true},
        {std::make_shared<jce::ArcFour256::ArcFour256Factory>(), true},
    };
    for (const auto& [factory, legacy] : factories) {
        // The factory's first key serves as the cipher's name in the lookup; at() throws if a
        // factory offers no key at all.
        const std::string name = factory->getKeys().at(0);
        SCOPED_TRACE(name);
        std::unique_ptr<SshCipher> cipher;
        try {
            cipher = factory->create();
        } catch (const common::util::IOException&) {
            // A system without the legacy provider passes over these ciphers. The same error from
            // another factory is thrown again and fails the test.
            if (legacy) continue;
            throw;
        }
        const Framing* expected = framingOf(name);
        ASSERT_NE(expected, nullptr);
        expectFraming(*cipher, *expected);
    }
}

// The answer matches what the cipher does with the 4 length bytes of a packet
// it encrypts, in the call form its framing stands for.
TEST_F(CipherFramingTest, LengthBytesFareAsTheFramingSays) {
    const auto& registry = ComponentManager::getInstance().supportedSsh2CiphersCS();
    Bytes key(64), iv(32);
    std::iota(key.begin(), key.end(), uint8_t{1});
    std::iota(iv.begin(), iv.end(), uint8_t{101});
    for (const auto& name : registry.names()) {
        SCOPED_TRACE(name);
        auto cipher = registry.getInstance(name);
        cipher->init(SshCipher::ENCRYPT_MODE, iv, key);
        const auto total = static_cast<std::size_t>(2 * cipher->getBlockSize()); // length field and packet
        const Bytes plain = [&] {
            Bytes b(total);
            std::iota(b.begin(), b.end(), uint8_t{7});
            // A big-endian length that does not count its own 4 bytes: with a block size of 16,
            // total is 32 and the field reads 0, 0, 0, 28. Only the last byte carries a value, so
            // total must stay below 260.
            b[0] = 0; b[1] = 0; b[2] = 0; b[3] = static_cast<uint8_t>(total - 4);
            return b;
        }();
        Bytes wire = plain;
        // Makes room for the tag after the packet. The new bytes are zero, and the tag check at
        // the end of the loop relies on that.
        wire.resize(total + static_cast<std::size_t>(cipher->getTagLength()));
        const auto packet = static_cast<int32_t>(total);
        const Bytes lengthField(plain.begin(), plain.begin() + 4);
        switch (cipher->getLengthFraming()) {
        case ENCRYPTED_WITH_PACKET:
            // Encrypts in place, with the length field as part of the data.
            cipher->transform(wire, 0, wire, 0, packet);
            // The "none" cipher shares this framing but changes nothing, so its length bytes must
            // come out as they went in.
            if (name == "none") {
                EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), lengthField);
            } else {
                EXPECT_NE(Bytes(wire.begin(), wire.begin() + 4), lengthField);
            }
            break;
        case CLEAR_AUTHENTICATED:
            // The call covers the length field too, and the cipher itself must leave those 4 bytes
            // readable. The count leaves out the tag, although the buffer has room for it.
            cipher->transform(wire, 0, wire, 0, packet);
            EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), lengthField);
            // Shows that the rest was encrypted; a cipher that did nothing would pass the check
            // above.
            EXPECT_NE(Bytes(wire.begin() + 4, wire.begin() + packet), Bytes(plain.begin() + 4, plain.end()));
            break;
        case ENCRYPTED_SEPARATELY: {
            const auto encrypted = cipher->writePacketLength(packet - 4, common::util::UnsignedInteger64(3));
            EXPECT_NE(Bytes(encrypted.begin(), encrypted.end()), lengthField);
            // The encrypted length goes into the buffer before the packet is transformed, so the
            // check below can tell whether that pass touched it.
            std::copy(encrypted.begin(), encrypted.end(), wire.begin());
            // Starts after the length field, and here the count includes the tag: a total of 16
            // with a 16-byte tag gives 16 - 4 + 16 = 28.
            cipher->transform(wire, 4, wire, 4, packet - 4 + cipher->getTagLength());
            // The packet's own pass leaves the length as the length key made it.
            EXPECT_TRUE(std::equal(encrypted.begin(), encrypted.end(), wire.begin()));
            break;
        }
        }
        if (cipher->getLengthFraming() != ENCRYPTED_SEPARATELY) {
            // Only a separately encrypted length has a transform of its own.
            EXPECT_THROW(cipher->writePacketLength(packet - 4, common::util::UnsignedInteger64(3)), SshException);
            EXPECT_THROW(cipher->readPacketLength(lengthField, common::util::UnsignedInteger64(3)), SshException);
        }
        // An AEAD writes its tag after the packet.
        if (cipher->getTagLength() > 0) {
            // Compares the tag area with as many zero bytes, which is what the resize left there;
            // equality would mean that no tag was written.
            EXPECT_NE(Bytes(wire.begin() + packet, wire.end()), Bytes(static_cast<std::size_t>(cipher->getTagLength())));
        }
    }
}

} // namespace
} // namespace common::ssh::components
