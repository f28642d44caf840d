/*
 * Parses a PEM block into its type, headers and decoded body, and decrypts the body when a
 * DEK-Info header names a cipher. The constructor does all the parsing through read, which takes
 * its lines from nextLine. Bad boundaries or headers throw there, but a body that is not Base64 is
 * only reported once getPayload is called. decryptPayload builds on the stored headers and
 * payload, and takes its key from PEM.
 */
#include "common/publickey/PEMReader.hpp"

#include "common/publickey/PEM.hpp"
#include "common/ssh/components/SshCipher.hpp"
#include "common/ssh/components/jce/AES128Cbc.hpp"
#include "common/ssh/components/jce/TripleDesCbc.hpp"
#include "common/util/Base64.hpp"
#include "common/util/Errors.hpp"

#include <memory>
#include <strings.h>

namespace common::publickey {

using common::util::IllegalArgumentException;
using common::util::IOException;
using common::util::SecureBytes;

namespace {

constexpr std::string_view DASHES = "-----";
constexpr std::string_view BEGIN = "-----BEGIN ";
constexpr std::string_view END = "-----END ";

// Removes leading and trailing characters up to and including the space.
std::string_view trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

// A line of just five dashes also counts, since the opening and closing dashes may overlap.
bool isBoundary(std::string_view trimmed) {
    return trimmed.size() >= DASHES.size() && trimmed.starts_with(DASHES) && trimmed.ends_with(DASHES);
}

// Returns -1 for anything that is not a hex digit, which decodeHex tests for.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, high digit first: "A0" gives 10 << 4 | 0 = 160. Empty text gives an
// empty vector, which the caller's length check has to catch.
std::vector<uint8_t> decodeHex(std::string_view text) {
    if (text.size() % 2 != 0) throw IllegalArgumentException("The DEK-Info IV has an odd number of digits");
    std::vector<uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hexValue(text[2 * i]);
        const int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) throw IllegalArgumentException("The DEK-Info IV is not hexadecimal");
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because string views need not end in a null; strncasecmp then
    // stays within both.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

// text_ views the caller's memory and is needed only while read runs; resetting it leaves no view
// that could outlive that memory.
PEMReader::PEMReader(std::string_view text) : text_(text) {
    read();
    text_ = {};
}

// Ends a line at LF, CR or CRLF and returns it without the terminator. A terminator at the very
// end of the text does not produce a further empty line.
std::optional<std::string_view> PEMReader::nextLine() {
    if (position_ >= text_.size()) return std::nullopt;
    const std::size_t start = position_;
    std::size_t end = start;
    while (end < text_.size() && text_[end] != '\n' && text_[end] != '\r') ++end;
    position_ = end;
    if (position_ < text_.size()) {
        // Steps over the CR of a CRLF pair so that the two count as one line end and lineCount_
        // stays right.
        if (text_[position_] == '\r' && position_ + 1 < text_.size() && text_[position_ + 1] == '\n') ++position_;
        ++position_;
    }
    ++lineCount_;
    return text_.substr(start, end - start);
}

void PEMReader::read() {
    // The begin boundary; text before it is ignored.
    while (auto line = nextLine()) {
        const std::string_view trimmed = trim(*line);
        if (!isBoundary(trimmed)) continue;
        if (trimmed.starts_with(BEGIN) && trimmed.size() >= BEGIN.size() + DASHES.size()) {
            // The type is what lies between the prefix and the closing dashes: "-----BEGIN RSA
            // PRIVATE KEY-----" has 31 characters, and 31 - 11 - 5 leaves the 15 of "RSA PRIVATE
            // KEY".
            type_ = std::string(trimmed.substr(BEGIN.size(), trimmed.size() - BEGIN.size() - DASHES.size()));
            break;
        }
        throw IOException("Invalid PEM boundary at line " + std::to_string(lineCount_));
    }

    // The header lines, up to the first line without a colon.
    std::string body;
    for (;;) {
        // Text without a begin boundary also ends up here: the loop above has used up all lines,
        // so this read finds none and the exception follows.
        auto line = nextLine();
        if (!line)
            throw IOException(
                "The key format is invalid! OpenSSH formatted keys must begin with -----BEGIN RSA or -----BEGIN DSA");
        const std::size_t colon = line->find(':');
        // Base64 has no colon, so this line is either the first of the body or the blank line
        // after the headers, which adds nothing to it.
        if (colon == std::string_view::npos) {
            body.append(*line);
            break;
        }
        const std::string name(trim(line->substr(0, colon)));
        std::string_view rest = line->substr(colon + 1);
        // A backslash as the very last character continues the value on the next line, and the
        // pieces are joined by one space: "one\" followed by "two" gives "one two". Without it the
        // value is complete, and a repeated name replaces the earlier value.
        if (!rest.ends_with('\\')) {
            header_[name] = std::string(trim(rest));
            continue;
        }
        std::string value(trim(rest.substr(0, rest.size() - 1)));
        bool stored = false;
        while (auto more = nextLine()) {
            if (more->ends_with('\\')) {
                value.append(" ").append(trim(more->substr(0, more->size() - 1)));
                continue;
            }
            value.append(" ").append(trim(*more));
            header_[name] = std::move(value);
            stored = true;
            break;
        }
        // The text ended while a continuation was still open.
        if (!stored)
            throw IOException(
                "The key format is invalid! OpenSSH formatted keys must begin with -----BEGIN RSA or -----BEGIN DSA");
    }

    // The body, up to the end boundary of the same type (a missing one is accepted).
    while (auto line = nextLine()) {
        const std::string_view trimmed = trim(*line);
        if (isBoundary(trimmed)) {
            if (type_ && trimmed.starts_with(std::string(END) + *type_)) break;
            throw IOException("Invalid PEM end boundary at line " + std::to_string(lineCount_));
        }
        body.append(trimmed);
    }
    std::string ignored; // the decoder's complaint names a character of the file: not passed on
    auto decoded = common::util::Base64::decode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), &ignored);
    // An unencrypted block's body is the private key itself, so the text and the decoded copy
    // below are wiped after use.
    common::util::secureWipe(body.data(), body.size());
    // On a decoding failure payload_ stays unset and nothing is thrown, so the type and headers
    // can still be read.
    if (decoded) {
        payload_.emplace(decoded->begin(), decoded->end());
        common::util::secureWipe(decoded->data(), decoded->size());
    }
}

const SecureBytes& PEMReader::getPayload() const {
    if (!payload_) throw IOException("The PEM body is not valid Base64");
    return *payload_;
}

SecureBytes PEMReader::decryptPayload(std::optional<std::string_view> passphrase) const {
    const auto dekInfo = header_.find("DEK-Info");
    // Without the header the body is not encrypted, and the passphrase is ignored.
    if (dekInfo == header_.end()) return getPayload();

    const std::string& value = dekInfo->second;
    const std::size_t comma = value.find(',');
    if (comma == std::string::npos) throw IllegalArgumentException("The DEK-Info header has no IV");
    const std::string_view cipherName = std::string_view(value).substr(0, comma);
    // Everything after the comma is taken as hex digits, so a space there is refused.
    const std::vector<uint8_t> iv = decodeHex(std::string_view(value).substr(comma + 1));

    std::unique_ptr<common::ssh::components::SshCipher> cipher;
    std::size_t keyLength = 0;
    if (equalsIgnoreCase(cipherName, "DES-EDE3-CBC")) {
        cipher = std::make_unique<common::ssh::components::jce::TripleDesCbc>();
        // Triple DES takes three keys of 8 bytes; the length also decides how many digest rounds
        // the key derivation runs.
        keyLength = 24;
    } else if (equalsIgnoreCase(cipherName, "AES-128-CBC")) {
        cipher = std::make_unique<common::ssh::components::jce::AES128Cbc>();
        keyLength = 16;
    } else {
        throw IOException("Unsupported passphrase algorithm: " + std::string(cipherName));
    }
    // Checked before the IV is used: CBC needs a whole block of it, 8 bytes for triple DES and 16
    // for AES.
    if (iv.size() < static_cast<std::size_t>(cipher->getBlockSize()))
        throw IllegalArgumentException("The DEK-Info IV is shorter than the cipher block");

    // The IV serves twice, its first 8 bytes as the salt here and then as the cipher's own IV. Any
    // passphrase yields some key, so a wrong one does not show at this step.
    const SecureBytes key = PEM::getKeyFromPassphrase(passphrase, iv, keyLength);
    const SecureBytes& payload = getPayload();
    cipher->init(common::ssh::components::SshCipher::DECRYPT_MODE, iv, key);
    // The output is as long as the input, so block padding is not cut off here.
    SecureBytes plain(payload.size());
    cipher->transform(payload, 0, plain, 0, static_cast<int32_t>(payload.size()));
    return plain;
}

} // namespace common::publickey
