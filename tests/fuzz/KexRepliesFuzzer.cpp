// The server messages of the ECDH, fixed-group, group-exchange and RSA
// exchanges as the methods read them, in memory without a transport. The
// first byte picks the message; the rest is its body after the id:
//   0 KEXDH_REPLY (group 14)      1 GEX_GROUP          2 GEX_REPLY after a 2048-bit group
//   3 KEX_ECDH_REPLY (P-256)      4 KEXRSA_PUBKEY      5 KEXRSA_DONE after a good PUBKEY
// A refusal is an IOException or an SshException; anything else escapes.
// The methods of 0, 2 and 3 are prepared once (a key pair each, which cost
// more than a reply) and made again after a reply that may have used the key:
// one that returned or was refused with an SshException. A short reply, an
// IOException, is refused while its fields are read, before the key is touched.
#include "client/components/DiffieHellmanEcdhNistp256.hpp"
#include "client/components/DiffieHellmanGroup14Sha256JCE.hpp"
#include "client/components/DiffieHellmanGroupExchangeSha256JCE.hpp"
#include "client/components/Rsa1024Sha1.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/DiffieHellmanGroups.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/Errors.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const char* const VC = "SSH-2.0-ZentropeOrvanta";
const char* const VS = "SSH-2.0-fuzz";

class FixedGroup final : public client::components::DiffieHellmanGroup14Sha256JCE {
public:
    FixedGroup() {
        storeInitArguments(nullptr, VC, VS, {20}, {20});
        prepareKeyMaterial();
    }
    void reply(const Bytes& m) { processReply(m); }
};

class GroupExchange final : public client::components::DiffieHellmanGroupExchangeSha256JCE {
public:
    GroupExchange() { storeInitArguments(nullptr, VC, VS, {20}, {20}); }
    // The default request: the floor and the largest built-in prime.
    void request() { useRequestSizes({2048, 2048, 8192}); }
    bool group(const Bytes& m) {
        Bytes init;
        return exchangeGroup(m, init);
    }
    bool reply(const Bytes& m) { return processReply(m); }
};

class Ecdh final : public client::components::DiffieHellmanEcdhNistp256 {
public:
    Ecdh() {
        storeInitArguments(nullptr, VC, VS, {20}, {20});
        prepareKeyMaterial();
    }
    void reply(const Bytes& m) { processReply(m); }
};

class Rsa final : public client::components::Rsa1024Sha1 {
public:
    Rsa() {
        storeInitArguments(nullptr, VC, VS, {20}, {20});
        createCipher();
    }
    Bytes publicKey(const Bytes& m) { return processPublicKey(m); }
    void done(const Bytes& m) { processDone(m); }
};

// A KEXRSA_PUBKEY with a 1024-bit transient key, made once.
const Bytes& goodPubkey() {
    static const Bytes message = [] {
        EVP_PKEY* key = EVP_RSA_gen(1024);
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
        common::util::ByteArrayWriter blob;
        blob.writeString("ssh-rsa");
        blob.writeBigInteger(common::util::BigInteger::adopt(e));
        blob.writeBigInteger(common::util::BigInteger::adopt(n));
        EVP_PKEY_free(key);
        common::util::ByteArrayWriter out;
        out.write(30);
        out.writeBinaryString(Bytes{1, 2, 3});
        out.writeBinaryString(blob.toByteArray());
        return out.toByteArray();
    }();
    return message;
}

Bytes groupMessage(const common::util::BigInteger& p) {
    common::util::ByteArrayWriter out;
    out.write(31);
    out.writeBigInteger(p);
    out.writeBigInteger(common::util::BigInteger(2));
    return out.toByteArray();
}

// The reply on the prepared method, made first when there is none.
template <class Kex, class Prepare, class Reply>
void replyOnce(std::unique_ptr<Kex>& slot, Prepare prepare, Reply reply) {
    if (!slot) {
        slot = std::make_unique<Kex>();
        prepare(*slot);
    }
    try {
        reply(*slot);
    } catch (const common::ssh::SshException&) {
        slot.reset();
        throw;
    }
    slot.reset();
}

std::unique_ptr<FixedGroup> fixedGroup;
std::unique_ptr<GroupExchange> exchangedGroup;
std::unique_ptr<Ecdh> ecdh;

Bytes withId(uint8_t id, const uint8_t* data, size_t size) {
    Bytes out{id};
    out.insert(out.end(), data, data + size);
    return out;
}

void run(uint8_t selector, const uint8_t* data, size_t size) {
    switch (selector % 6) {
    case 0:
        replyOnce(fixedGroup, [](FixedGroup&) {}, [&](FixedGroup& kex) {
            kex.reply(withId(31, data, size));
            if (kex.getExchangeHash().size() != 32) __builtin_trap();
        });
        break;
    case 1: {
        GroupExchange kex;
        kex.request();
        if (!kex.group(withId(31, data, size))) __builtin_trap();
        if (kex.getPrime().bitLength() < 2048 || kex.getPrime().bitLength() > 8192) __builtin_trap();
        break;
    }
    case 2:
        replyOnce(
            exchangedGroup,
            [](GroupExchange& fresh) {
                fresh.request();
                fresh.group(groupMessage(common::ssh::components::DiffieHellmanGroups::MODP_2048()));
            },
            [&](GroupExchange& kex) {
                if (!kex.reply(withId(33, data, size))) __builtin_trap();
                if (kex.getExchangeHash().size() != 32) __builtin_trap();
            });
        break;
    case 3:
        replyOnce(ecdh, [](Ecdh&) {}, [&](Ecdh& kex) {
            kex.reply(withId(31, data, size));
            if (kex.getExchangeHash().size() != 32) __builtin_trap();
        });
        break;
    case 4: {
        Rsa kex;
        kex.publicKey(withId(30, data, size));
        if (kex.getEncryptedSecret().size() < 128) __builtin_trap(); // at least a 1024-bit key
        break;
    }
    case 5: {
        Rsa kex;
        kex.publicKey(goodPubkey());
        kex.done(withId(32, data, size));
        if (kex.getExchangeHash().size() != 20) __builtin_trap();
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    try {
        run(data[0], data + 1, size - 1);
    } catch (const common::util::IOException&) {
    } catch (const common::ssh::SshException&) {
    }
    return 0;
}
