#pragma once
// Which OpenSSL provider serves an algorithm, the shared secure random source and
// the library algorithm names whose spelling depends on the provider in use.
//
// OpenSSL's "default" and "legacy" providers are loaded once into the default
// library context (loadProviders); an algorithm without an entry in the provider
// table is fetched from them with no property query (the default order), one with
// an entry with the query "provider=<name>". This build is native, so the
// provider configuration is frozen: the table stays empty.
#include "common/util/OpenSslHandles.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace common::ssh::components::jce {

class JCEProvider {
public:
    // The editions of the Bouncy Castle provider, in this order.
    enum class BC_FLAVOR : int32_t { BC = 0, BCFIPS = 1, SC = 2 };
    static std::vector<BC_FLAVOR> bcFlavorValues() { return {BC_FLAVOR::BC, BC_FLAVOR::BCFIPS, BC_FLAVOR::SC}; }

    enum class BcState { NOT_SET, ON, OFF };

    // The process-wide secure random source: OpenSSL's RAND_bytes, safe to draw
    // from on any thread.
    class SecureRandom {
    public:
        // Fills the whole span; SshException (JCE_ERROR) when the generator fails.
        void nextBytes(std::span<uint8_t> bytes) const;
        int32_t nextInt() const;
    };

    using KeyFactoryPtr = common::util::EvpKeymgmtPtr;
    using SignaturePtr = common::util::EvpSignaturePtr;

    JCEProvider() = delete;

    // Loads "default" and then "legacy" into the default library context, once per
    // process; a provider that is already available is left alone. A missing
    // "legacy" only costs the algorithms that live there (they fail their
    // self-tests). IllegalStateException when "default" cannot be had.
    static void loadProviders();

    // True for a natively compiled build, which this always is.
    static constexpr bool isFrozen() { return true; }

    // The provider name for exactly this algorithm name (plain, or name "_" kind
    // such as "DH_KeyAgreement"); none means the default order. Lock-free.
    static std::optional<std::string> getProviderForAlgorithm(const std::string& name);
    // The property query that fetches name: "" for the default order, else
    // "provider=<provider>".
    static std::string getFetchProperties(const std::string& name);
    // Frozen: logs a WARN line and changes nothing.
    static void initializeProviderForAlgorithm(const std::string& name, const std::string& provider);

    // Key management of the algorithm ("RSA", "EC", "Ed25519"), from its provider
    // or the default order. The library's refusal is SshException (JCE_ERROR).
    static KeyFactoryPtr getKeyFactory(const std::string& algorithm);
    // The signature algorithm ("RSA", "ECDSA", "ED25519"), likewise.
    static SignaturePtr getSignature(const std::string& algorithm);

    // The same object on every call, created on first use.
    static const SecureRandom& getSecureRandom();

    static bool hasBCProvider();
    static BcState getBcEnabled();
    // There is no Bouncy Castle under OpenSSL: IllegalStateException
    // "Bouncycastle, BCFIPS or SpongyCastle is not installed".
    static BC_FLAVOR configureBC();
    static void enableBouncyCastle();
    // Settles the three algorithm names for OpenSSL by probing the candidates.
    static void disableBouncyCastle();

    // Library names that key factories, key-pair generators and the RSA key
    // exchanges ask for; written only while the registry is built.
    static std::string getEcdsaAlgorithmName();
    static std::string getRsaOaepSha256AlgorithmName();
    static std::string getRsaOaepSha1AlgorithmName();

    // The provider's name for log lines; "null" for none.
    static std::string getProviderName(const OSSL_PROVIDER* provider);
};

} // namespace common::ssh::components::jce
