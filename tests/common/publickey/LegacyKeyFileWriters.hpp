#pragma once
// Test-only writers of the two older private key formats, over OpenSSL directly
// (MD5, DES-EDE3-CBC) so they check the readers instead of repeating them.
#include "common/util/Base64.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<uint8_t> md5(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(16);
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr)) throw std::runtime_error("md5");
    return out;
}

// MD5(P) || MD5(P || MD5(P)).
inline std::vector<uint8_t> legacyPassphraseKey(const std::string& passphrase) {
    std::vector<uint8_t> p(passphrase.begin(), passphrase.end());
    std::vector<uint8_t> key = md5(p);
    std::vector<uint8_t> second = p;
    second.insert(second.end(), key.begin(), key.end());
    const auto d2 = md5(second);
    key.insert(key.end(), d2.begin(), d2.end());
    return key;
}

// DES-EDE3-CBC without padding; data must be whole blocks.
inline std::vector<uint8_t> tripleDesEncrypt(const std::vector<uint8_t>& data, const std::vector<uint8_t>& key,
                                             const std::vector<uint8_t>& iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(data.size() + 8);
    int n = 0, m = 0;
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv.data()) &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) &&
                    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) &&
                    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("3des");
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

inline common::util::BigInteger bnParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) throw std::runtime_error(std::string("no parameter ") + name);
    return common::util::BigInteger::adopt(bn);
}

inline std::string container(const std::string& begin, const std::string& end, const std::vector<uint8_t>& blob,
                             const std::string& headers = "") {
    return begin + "\n" + headers + common::util::Base64::encodeBytes(blob, false) + "\n" + end + "\n";
}

inline std::vector<uint8_t> padTo8(std::vector<uint8_t> data) {
    while (data.size() % 8) data.push_back(0);
    return data;
}

// The vendor format: string(cipher) [8-byte IV when the name is "3DES-CBC"] string(data),
// data being uint32(cookie) string(record) encrypted, or the record itself.
struct TarnwickWriter {
    uint32_t cookie;

    std::vector<uint8_t> blob(const std::vector<uint8_t>& record, const std::string& cipher,
                              const std::string& passphrase, const std::vector<uint8_t>& iv) const {
        common::util::ByteArrayWriter w;
        w.writeString(cipher);
        std::string lower = cipher;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != "3des-cbc") {
            w.writeBinaryString(record);
            return w.toByteArray();
        }
        if (cipher == "3DES-CBC") w.write(iv);
        common::util::ByteArrayWriter inner;
        inner.writeInt(cookie);
        inner.writeBinaryString(record);
        const auto key = legacyPassphraseKey(passphrase);
        w.writeBinaryString(tripleDesEncrypt(padTo8(inner.toByteArray()), key,
                                             cipher == "3DES-CBC" ? iv : std::vector<uint8_t>(8, 0)));
        return w.toByteArray();
    }

    std::string file(const std::vector<uint8_t>& blob) const {
        return container("---- BEGIN TARNWICK ENCRYPTED PRIVATE KEY ----",
                         "---- END TARNWICK ENCRYPTED PRIVATE KEY ----", blob, "Comment: \"test key\"\n");
    }
};

// The fields of an SSH.COM key blob, to read a puttygen export and write it back changed.
struct SshComBlob {
    int64_t magic = 0;
    int64_t total = 0;
    std::string keyType;
    std::string cipher;
    std::vector<uint8_t> data;

    static SshComBlob read(const std::vector<uint8_t>& blob) {
        common::util::ByteArrayReader r(blob);
        SshComBlob b;
        b.magic = r.readInt();
        b.total = r.readInt();
        b.keyType = r.readString();
        b.cipher = r.readString();
        b.data = r.readBinaryString();
        return b;
    }
    std::vector<uint8_t> write() const {
        common::util::ByteArrayWriter w;
        w.writeInt(magic);
        w.writeInt(total);
        w.writeString(keyType);
        w.writeString(cipher);
        w.writeBinaryString(data);
        return w.toByteArray();
    }
    std::string file() const {
        return container("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----", "---- END SSH2 ENCRYPTED PRIVATE KEY ----",
                         write(), "Comment: \"edited\"\n");
    }
};

} // namespace testsupport
