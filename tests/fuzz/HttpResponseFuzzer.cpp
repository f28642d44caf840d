// Feeds the proxy-answer parser arbitrary bytes. Only I/O errors may come out;
// where the head-end finder sees a whole head, the parser, given just those
// bytes, either refuses them or stops exactly at their end: the bytes after
// the head are the tunnel's and must never be taken.
#include "common/net/HttpResponse.hpp"
#include "common/util/ByteBuffer.hpp"
#include "common/util/Errors.hpp"
#include "orvanta/nio/ProxyHandshake.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    common::util::ByteBuffer all(size);
    if (size) std::memcpy(all.array().data(), data, size);
    try {
        common::net::HttpResponse response;
        response.process(all);
        check(all.position() <= size);
    } catch (const common::util::IOException&) {
    }

    const std::size_t head = orvanta::nio::ProxyHandshake::httpHeadLength(input);
    check(head <= size);
    if (head == 0) return 0;
    check(orvanta::nio::ProxyHandshake::httpHeadLength(input.first(head)) == head);
    common::util::ByteBuffer exact(head);
    std::memcpy(exact.array().data(), data, head);
    try {
        common::net::HttpResponse response;
        response.process(exact);
        check(exact.position() == head);
    } catch (const common::util::EOFException&) {
        check(false); // a whole head never runs out of bytes
    } catch (const common::util::IOException&) {
    }
    return 0;
}
