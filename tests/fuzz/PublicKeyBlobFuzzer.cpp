// Public key blobs and signatures from outside: host keys, key files, certificate
// authorities. The whole input is decoded as a blob; then the last two bytes (big
// endian) split the rest into a blob and string(signature) || data, so that keys
// and signatures vary together. Refusals (SshException, IOException and its
// SshIOException) are correct answers; anything else that escapes, a sanitizer
// report or a broken invariant (trap) is a finding.
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace {

using common::publickey::SshPublicKeyFileFactory;
using common::ssh::SshException;
using common::ssh::components::SshPublicKey;
using common::util::IOException;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::unique_ptr<SshPublicKey> decode(std::span<const uint8_t> blob) {
    try {
        return SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
    } catch (const SshException&) {
    } catch (const IOException&) {
    }
    return nullptr;
}

void verify(const SshPublicKey& key, std::span<const uint8_t> signature, std::span<const uint8_t> data) {
    try {
        key.verifySignature(signature, data);
    } catch (const SshException& e) {
        check(e.getReason() == SshException::JCE_ERROR);
    }
}

// A loaded key encodes, and its encoding loads again as the same key.
void checkRoundTrip(const SshPublicKey& key) {
    const std::vector<uint8_t> encoded = key.getEncoded();
    const auto again = decode(encoded);
    check(again != nullptr);
    check(again->getEncoded() == encoded);
    check(again->equals(key) && key.equals(*again));
    check(again->getFingerprint() == key.getFingerprint());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    if (const auto key = decode(input)) {
        checkRoundTrip(*key);
        verify(*key, input, input);
        verify(*key, input.subspan(size / 2), input.first(size / 2));
    }
    if (size < 2) return 0;

    const std::size_t split = std::min<std::size_t>((std::size_t{input[size - 2]} << 8) | input[size - 1], size - 2);
    const auto blob = input.first(split);
    const auto rest = input.subspan(split, size - 2 - split);
    const auto key = decode(blob);
    if (!key) return 0;
    checkRoundTrip(*key);
    try {
        common::util::ByteArrayReader reader(rest);
        const auto signature = reader.readBinaryStringView();
        verify(*key, signature, rest.subspan(reader.position()));
    } catch (const IOException&) {
        verify(*key, rest, blob);
    }
    return 0;
}
