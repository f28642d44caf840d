// Walks arbitrary bytes as DER: tag, length, content, descending into constructed
// contents. Refusals (IOException) are correct answers. Every field read is written
// again with SimpleASNWriter, which must read back the same and be no longer than the
// original (the writer's lengths are the shortest). Anything else that escapes, a
// sanitizer report or a broken invariant (trap) is a finding.
#include "common/util/Errors.hpp"
#include "common/util/SimpleASNReader.hpp"
#include "common/util/SimpleASNWriter.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

using common::util::IOException;
using common::util::SimpleASNReader;
using common::util::SimpleASNWriter;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void walk(std::span<const uint8_t> bytes, int depth) {
    SimpleASNReader r(bytes);
    while (r.available() > 0) {
        const std::size_t before = r.position();
        try {
            const int tag = r.getByte();
            const std::vector<uint8_t> content = r.getData();
            check(r.position() <= bytes.size());
            check(r.available() == bytes.size() - r.position());

            SimpleASNWriter w;
            w.writeByte(tag);
            w.writeData(content);
            const std::vector<uint8_t> again = w.toByteArray();
            check(again.size() <= r.position() - before);
            SimpleASNReader back(again);
            back.assertByte(tag);
            check(back.getData() == content);
            check(back.available() == 0);

            if ((tag & 0x20) != 0 && depth < 8) walk(content, depth + 1);
        } catch (const IOException&) {
            // A refusal is a correct answer; the reader must still be consistent.
            check(r.position() <= bytes.size());
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    walk(std::span<const uint8_t>(data, size), 0);
    if (size > 0) { // the length alone, from the second byte on
        SimpleASNReader r(std::span<const uint8_t>(data + 1, size - 1));
        try {
            const int32_t length = r.getLength();
            check(length >= 0 || size >= 6); // a negative value needs four length bytes
        } catch (const IOException&) {
        }
    }
    return 0; // anything else escapes: a finding
}
