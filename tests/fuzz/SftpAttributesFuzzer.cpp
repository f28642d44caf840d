// Feeds the attribute-block reader of one protocol version (SFTP_VERSION, 3 to
// 6) arbitrary bytes. The wire reader's refusals are correct answers; a block
// that reads must write itself back, read back with the same flags and fill
// every text form; anything else that escapes, a sanitizer report or a broken
// invariant (trap) is a finding.
#include "client/sftp/SftpClient.hpp"
#include "common/sftp/SftpFileAttributes.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/Errors.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#ifndef SFTP_VERSION
#error "SFTP_VERSION names the protocol version of the blocks"
#endif

namespace {

using common::sftp::SftpFileAttributes;
using common::util::ByteArrayReader;
using Builder = SftpFileAttributes::SftpFileAttributesBuilder;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void writeBack(const SftpFileAttributes& a) {
    std::vector<uint8_t> block;
    try {
        block = a.toByteArray(SFTP_VERSION);
    } catch (const common::util::NumberFormatException&) {
        return; // a time before the epoch: refused by versions 4 to 6
    }
    ByteArrayReader r(block);
    try {
        const SftpFileAttributes back = Builder::of(r, SFTP_VERSION, a.charsetEncoding()).build();
        check(r.available() == 0);
        check(back.flags() == (a.flags() & SftpFileAttributes::versionMask(SFTP_VERSION)));
    } catch (const common::util::IOException&) {
        check(false); // our own block must read back
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    ByteArrayReader r(bytes);
    try {
        const SftpFileAttributes a = Builder::of(r, SFTP_VERSION, "UTF-8").build();
        check(r.position() <= bytes.size());
        check(a.toPermissionsString().size() == 10);
        (void)a.toLogString();
        (void)client::sftp::SftpClient::formatLongname(a, "name", std::chrono::system_clock::time_point{});
        writeBack(a);
    } catch (const common::util::IOException&) {
        check(r.position() <= bytes.size()); // a refusal is a correct answer
    }
    return 0;
}
