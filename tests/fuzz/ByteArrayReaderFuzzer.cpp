// Feeds ByteArrayReader arbitrary bytes: each byte read as an opcode picks the next
// read, the bytes after it are that read's input. Refusals (IOException) are correct
// answers; anything else that escapes, a sanitizer report or a broken invariant
// (trap) is a finding.
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"
#include "common/util/CharsetCodec.hpp"
#include "common/util/Errors.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using common::util::BigInteger;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using common::util::CharsetCodec;
using common::util::IOException;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void checkText(const std::string& text) {
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    check(CharsetCodec::isValidUtf8(bytes)); // decoding always yields valid UTF-8
    ByteArrayWriter w;
    w.writeString(text, "UTF-8");
    check(w.size() == 4 + text.size()); // and valid UTF-8 encodes unchanged
}

// The mpint read back from its own encoding is the same value; a shortest-form input
// is re-encoded to exactly its bytes.
void checkMpint(const BigInteger& value, std::span<const uint8_t> body) {
    ByteArrayWriter w;
    w.writeBigInteger(value);
    ByteArrayReader again(w.array());
    check(again.readBigInteger() == value);
    check(again.available() == 0);
    const auto out = w.array().subspan(4);
    const bool shortest = body.empty() || (body.size() == 1 && body[0] != 0) ||
                          (body.size() > 1 && !(body[0] == 0x00 && body[1] < 0x80) &&
                           !(body[0] == 0xff && body[1] >= 0x80));
    if (shortest) check(out.size() == body.size() && std::equal(out.begin(), out.end(), body.begin()));
    else check(out.size() < body.size());
}

void parse(ByteArrayReader& r, int depth) {
    int resets = 0;
    while (r.available() > 0) {
        const std::size_t before = r.position();
        const int op = r.read();
        try {
            switch (op % 16) {
            case 0: r.readInt(); break;
            case 1: r.readShort(); break;
            case 2: r.readBoolean(); break;
            case 3: r.readUINT32(); break;
            case 4: r.readUINT64(); break;
            case 5: {
                const std::size_t left = r.available();
                const auto s = r.readBinaryString();
                check(s.size() + 4 <= left);
                break;
            }
            case 6: checkText(r.readString()); break;
            case 7: checkText(r.readString("ISO-8859-1")); break;
            case 8: checkText(r.readString("US-ASCII")); break;
            case 9: {
                const std::size_t at = r.position();
                const BigInteger v = r.readBigInteger();
                checkMpint(v, r.array().subspan(at + 4, r.position() - at - 4));
                break;
            }
            case 10: {
                const BigInteger v = r.readMPINT32();
                check(!v.isNegative());
                break;
            }
            case 11: {
                std::array<uint8_t, 16> buf{};
                r.readFully(std::span<uint8_t>(buf).first(static_cast<std::size_t>(op >> 4)));
                break;
            }
            case 12: r.skip(op >> 4); break;
            case 13:
                if ((op & 0x10) != 0) r.mark();
                else if (resets++ < 2) r.reset();
                break;
            case 14: { // a nested blob gets its own reader
                const auto blob = r.readBinaryStringView();
                if (depth < 3) {
                    ByteArrayReader inner(blob);
                    parse(inner, depth + 1);
                }
                break;
            }
            case 15: {
                const auto all = r.array();
                const std::size_t at = static_cast<std::size_t>(op >> 4);
                if (at + 4 <= all.size()) ByteArrayReader::readInt(all, at);
                break;
            }
            }
        } catch (const IOException&) {
            // A refusal is a correct answer; the reader must still be consistent.
        }
        check(r.position() <= r.array().size());
        check(r.available() == r.array().size() - r.position());
        if (op % 16 != 13) check(r.position() > before); // every other read moves on: the loop ends
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    ByteArrayReader r(bytes);
    parse(r, 0);
    return 0; // anything else escapes: a finding
}
