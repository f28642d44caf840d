#include "common/publickey/OpenSSHPublicKeyFile.hpp"

#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/publickey/TextLines.hpp"
#include "common/ssh/SshException.hpp"
#include "common/ssh/components/ComponentManager.hpp"
#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"

#include <exception>
#include <iostream>
#include <optional>
#include <string_view>

namespace common::publickey {

using common::ssh::SshException;
using common::ssh::components::ComponentManager;
using common::ssh::components::SshPublicKey;
using common::util::IOException;

namespace {

constexpr const char* NOT_ONE_LINE =
    "The format does not appear to be an OpenSSH public key file in the format <algorithm> <base64_blob>";
constexpr const char* NOT_BASE64 = "Public key blob does not appear to be base64 encoded data";

struct OneLineKey {
    std::string algorithm;
    std::string blobText;
    std::optional<std::string> rest; // from the space after the blob text, untrimmed
};

// All lines joined without separators, so a key wrapped over lines joins back.
std::string joinLines(std::span<const uint8_t> bytes) {
    TextLines lines({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    std::string joined;
    joined.reserve(bytes.size());
    while (auto line = lines.next()) joined.append(*line);
    return joined;
}

bool isBase64Char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whole groups of four, then optionally a short group closed by "=" or "==":
// any run of alphabet characters followed by one "=", or a run whose length is
// not 3 past a group boundary followed by "==" (and nothing else after them).
bool isBase64Text(std::string_view s) noexcept {
    std::size_t chars = 0;
    while (chars < s.size() && isBase64Char(s[chars])) ++chars;
    const std::size_t pads = s.size() - chars;
    if (s.find_first_not_of('=', chars) != std::string_view::npos) return false;
    switch (pads) {
    case 0: return chars % 4 == 0;
    case 1: return true;
    case 2: return chars % 4 != 3;
    default: return false;
    }
}

// The first space-ended token that names an algorithm, and the text after it.
// A token running to the end of the text is never the algorithm.
std::optional<OneLineKey> scan(std::span<const uint8_t> bytes) {
    const std::string text = joinLines(bytes);
    const auto table = ComponentManager::getInstance().supportedPublicKeys().clone();
    std::size_t pos = 0;
    for (std::size_t space; (space = text.find(' ', pos)) != std::string::npos; pos = space + 1) {
        const std::string token = text.substr(pos, space - pos);
        if (!table->contains(token)) continue;
        OneLineKey key{token, {}, std::nullopt};
        const std::size_t blobStart = space + 1;
        const std::size_t blobEnd = text.find(' ', blobStart);
        if (blobEnd == std::string::npos) {
            key.blobText = text.substr(blobStart);
        } else {
            key.blobText = text.substr(blobStart, blobEnd - blobStart);
            key.rest = text.substr(blobEnd);
        }
        return key;
    }
    return std::nullopt;
}

} // namespace

OpenSSHPublicKeyFile::OpenSSHPublicKeyFile(std::span<const uint8_t> formattedKey)
    : formattedKey_(formattedKey.begin(), formattedKey.end()) {}

OpenSSHPublicKeyFile::OpenSSHPublicKeyFile(const SshPublicKey& key, const std::string& comment) {
    std::string text;
    try {
        text = key.getAlgorithm() + " " + common::util::Base64::encodeBytes(key.getEncoded(), true);
    } catch (const SshException&) {
        throw IOException("Failed to encode public key");
    }
    if (!TextLines::trim(comment).empty()) text += " " + comment;
    formattedKey_.assign(text.begin(), text.end());
}

bool OpenSSHPublicKeyFile::isFormatted(std::span<const uint8_t> formattedKey) {
    try {
        const auto key = scan(formattedKey);
        return key && isBase64Text(key->blobText);
    } catch (const std::exception& e) {
        std::cerr << "Testing for the one-line public key form failed: " << e.what() << '\n';
        return false;
    }
}

std::unique_ptr<SshPublicKey> OpenSSHPublicKeyFile::toPublicKey() {
    const auto key = scan(formattedKey_);
    if (!key) throw IOException(NOT_ONE_LINE);
    if (!isBase64Text(key->blobText)) throw IOException(NOT_BASE64);
    if (key->rest) comment_ = std::string(TextLines::trim(*key->rest));
    const auto blob = common::util::Base64::decode(key->blobText);
    if (!blob) throw IOException(NOT_BASE64);
    return SshPublicKeyFileFactory::decodeSSH2PublicKey(key->algorithm, *blob);
}

std::string OpenSSHPublicKeyFile::toString() const { return {formattedKey_.begin(), formattedKey_.end()}; }

} // namespace common::publickey
