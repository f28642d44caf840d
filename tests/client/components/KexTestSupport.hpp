#pragma once
// What the key-exchange tests share: an SSH encoder written here, apart from
// the code under test, digests over OpenSSL, and the log of one thread.
#include "common/logger/Log.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"
#include "common/util/BigInteger.hpp"

#include "../../common/logger/LogTestSupport.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace kex_test {

using Bytes = std::vector<uint8_t>;

inline void putUint32(Bytes& out, std::size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
}
inline void putString(Bytes& out, const Bytes& bytes) {
    putUint32(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}
inline Bytes bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The mpint body of an unsigned big-endian value.
inline Bytes mpintBody(Bytes value) {
    while (!value.empty() && value.front() == 0) value.erase(value.begin());
    if (!value.empty() && (value.front() & 0x80)) value.insert(value.begin(), 0);
    return value;
}
inline void putMpint(Bytes& out, const Bytes& unsignedValue) { putString(out, mpintBody(unsignedValue)); }

// The magnitude of a non-negative number, through OpenSSL directly.
inline Bytes magnitude(const BIGNUM* bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}
inline Bytes magnitude(const common::util::BigInteger& n) { return magnitude(n.get()); }

// y^x mod p with OpenSSL's plain exponentiation: the server's side.
inline common::util::BigInteger modExp(const common::util::BigInteger& y, const common::util::BigInteger& x,
                                       const common::util::BigInteger& p) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* r = BN_new();
    BN_mod_exp(r, y.get(), x.get(), p.get(), ctx);
    BN_CTX_free(ctx);
    return common::util::BigInteger::adopt(r);
}
inline common::util::BigInteger powerOfTwo(int exponent) {
    BIGNUM* r = BN_new();
    BN_set_bit(r, exponent);
    return common::util::BigInteger::adopt(r);
}

// n + delta for a small delta of either sign.
inline common::util::BigInteger plus(const common::util::BigInteger& n, long delta) {
    BIGNUM* r = BN_dup(n.get());
    if (delta >= 0) BN_add_word(r, static_cast<BN_ULONG>(delta));
    else BN_sub_word(r, static_cast<BN_ULONG>(-delta));
    return common::util::BigInteger::adopt(r);
}

inline Bytes digest(const char* name, const Bytes& data) {
    const EVP_MD* md = EVP_get_digestbyname(name);
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    return out;
}

// The hash prefix of every form: string V_C, V_S, I_C, I_S, K_S.
struct HashStrings {
    std::string vc = "SSH-2.0-ZentropeOrvanta";
    std::string vs = "SSH-2.0-peer";
    Bytes ic{20, 0xa1, 0xa2};
    Bytes is{20, 0xb1};
    Bytes hostKey = bytesOf("host-key-blob");
    Bytes prefix() const {
        Bytes out;
        putString(out, bytesOf(vc));
        putString(out, bytesOf(vs));
        putString(out, ic);
        putString(out, is);
        putString(out, hostKey);
        return out;
    }
};

// The thread's log goes to a recording context for the scope.
class LogScope {
public:
    explicit LogScope(common::logger::LogLevel level) : log_(std::make_shared<log_test::RecordingContext>(level)) {
        common::logger::Log::setupCurrentContext(log_);
    }
    ~LogScope() { common::logger::Log::clearCurrentContext(); }
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& e : log_->entries()) n += e.message == text;
        return n;
    }
    bool has(common::logger::LogLevel level, const std::string& text) const {
        for (const auto& e : log_->entries())
            if (e.level == level && e.message == text) return true;
        return false;
    }

private:
    std::shared_ptr<log_test::RecordingContext> log_;
};

// What a call threw: its message and reason, and those of its cause.
struct Failure {
    bool thrown = false;
    std::string message;
    int32_t reason = -1;
    std::string cause;
    int32_t causeReason = -1;
};
template <class F>
Failure failureOf(F&& call) {
    Failure out;
    try {
        call();
    } catch (const std::exception& e) {
        out.thrown = true;
        out.message = e.what();
        if (const auto* ssh = dynamic_cast<const common::ssh::SshException*>(&e)) out.reason = ssh->getReason();
        if (const auto cause = common::util::causeOf(e)) {
            try {
                std::rethrow_exception(cause);
            } catch (const std::exception& c) {
                out.cause = c.what();
                if (const auto* ssh = dynamic_cast<const common::ssh::SshException*>(&c))
                    out.causeReason = ssh->getReason();
            }
        }
    }
    return out;
}

} // namespace kex_test
