// Feeds arbitrary bytes to the private key file readers. The first byte picks the
// entry: 0 the file reader without a passphrase, 1 with one, 2 the openssh-key-v1
// payload reader directly; the rest is the input. Refusals are the readers'
// documented errors; anything else that escapes, or a sanitizer report, is a finding.
#include "common/publickey/InvalidPassphraseException.hpp"
#include "common/publickey/OpenSSHPrivateKeyFile.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace {

using common::publickey::InvalidPassphraseException;
using common::publickey::OpenSSHPrivateKeyFile;

// A passphrase makes the reader run bcrypt with the file's own round count; keep
// the fuzzer's time for parsing.
bool mentionsBcrypt(std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return text.find("bcrypt") != std::string_view::npos || text.find("YmNyeXB0") != std::string_view::npos ||
           text.find("JjcnlwdA") != std::string_view::npos || text.find("iY3J5cHQ") != std::string_view::npos;
}

void readFile(std::span<const uint8_t> bytes, bool withPassphrase) {
    if (!OpenSSHPrivateKeyFile::isFormatted(bytes)) return;
    OpenSSHPrivateKeyFile file(bytes);
    file.isPassphraseProtected(); // never throws
    if (withPassphrase && mentionsBcrypt(bytes)) return;
    try {
        file.toKeyPair(withPassphrase ? std::optional<std::string_view>("pass phrase") : std::nullopt);
    } catch (const InvalidPassphraseException&) {
    } catch (const common::util::IOException&) {
    } catch (const common::util::IllegalArgumentException&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> input(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        readFile(input, false);
        break;
    case 1:
        readFile(input, true);
        break;
    default:
        try {
            OpenSSHPrivateKeyFile::getOpenSSHKeyPair(input, std::nullopt);
        } catch (const InvalidPassphraseException&) {
        } catch (const common::util::IOException&) {
        } catch (const common::ssh::SshException&) {
        }
    }
    return 0;
}
