// The wire codec on its hot paths: integers, strings, mpints and whole packets.
#include "common/ssh/Packet.hpp"
#include "common/util/BigInteger.hpp"
#include "common/util/ByteArrayReader.hpp"
#include "common/util/ByteArrayWriter.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

using common::ssh::Packet;
using common::util::BigInteger;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;

constexpr int FIELDS = 256; // fields per iteration, so the loop overhead stays out of the figure

// A fixed seed makes the input the same in each run; callers pass different seeds so their data
// differ.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

void BM_WriteUint32(benchmark::State& state) {
    // Made once and sized for all 256 fields, 1024 bytes; reset starts it over each round, so the
    // loop measures encoding and not the making of a writer.
    ByteArrayWriter w(FIELDS * 4);
    for (auto _ : state) {
        w.reset();
        // The product is unsigned and wraps modulo 2^32, which spreads the values over the whole
        // range: 2 gives 1013904226.
        for (int i = 0; i < FIELDS; ++i) w.writeInt(i * 2654435761u);
        benchmark::DoNotOptimize(w.array().data());
    }
    // An item is one field, not one iteration, so the items rate is fields per second.
    state.SetItemsProcessed(state.iterations() * FIELDS);
}
BENCHMARK(BM_WriteUint32);

void BM_ReadUint32(benchmark::State& state) {
    const auto bytes = randomBytes(FIELDS * 4, 1);
    for (auto _ : state) {
        // A reader only moves forward, so each round needs a new one to start from the first
        // field.
        ByteArrayReader r(bytes);
        // Summing makes every read count towards a used result. 256 values below 2^32 stay under
        // 2^40, so the sum cannot overflow.
        int64_t sum = 0;
        for (int i = 0; i < FIELDS; ++i) sum += r.readInt();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * FIELDS);
}
BENCHMARK(BM_ReadUint32);

void BM_WriteString(benchmark::State& state) {
    const std::string text(static_cast<size_t>(state.range(0)), 'x');
    // Each string takes a 4-byte length before its text: 256 strings of 16 characters need 5120
    // bytes.
    ByteArrayWriter w(FIELDS * (text.size() + 4));
    for (auto _ : state) {
        w.reset();
        for (int i = 0; i < FIELDS; ++i) w.writeString(text);
        benchmark::DoNotOptimize(w.array().data());
    }
    state.SetItemsProcessed(state.iterations() * FIELDS);
    // Counts the text alone, without the length prefixes; BM_ReadString does the same, so the two
    // rates compare directly.
    state.SetBytesProcessed(state.iterations() * FIELDS * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WriteString)->Arg(16)->Arg(256);

void BM_ReadString(benchmark::State& state) {
    ByteArrayWriter w;
    const std::string text(static_cast<size_t>(state.range(0)), 'x');
    // The input is encoded before the timed loop, so only the reading is measured.
    for (int i = 0; i < FIELDS; ++i) w.writeString(text);
    const auto bytes = w.toByteArray();
    for (auto _ : state) {
        ByteArrayReader r(bytes);
        for (int i = 0; i < FIELDS; ++i) benchmark::DoNotOptimize(r.readString());
    }
    state.SetItemsProcessed(state.iterations() * FIELDS);
    state.SetBytesProcessed(state.iterations() * FIELDS * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadString)->Arg(16)->Arg(256);

void BM_ReadBinaryString(benchmark::State& state) {
    ByteArrayWriter w;
    const auto blob = randomBytes(static_cast<size_t>(state.range(0)), 2);
    for (int i = 0; i < FIELDS; ++i) w.writeBinaryString(blob);
    const auto bytes = w.toByteArray();
    for (auto _ : state) {
        ByteArrayReader r(bytes);
        for (int i = 0; i < FIELDS; ++i) benchmark::DoNotOptimize(r.readBinaryString());
    }
    state.SetItemsProcessed(state.iterations() * FIELDS);
}
BENCHMARK(BM_ReadBinaryString)->Arg(32);

// The same 256 blobs of 32 bytes as BM_ReadBinaryString, read through the view call, so the gap
// between the two rows shows what the view saves.
void BM_ReadBinaryStringView(benchmark::State& state) {
    ByteArrayWriter w;
    const auto blob = randomBytes(32, 3);
    for (int i = 0; i < FIELDS; ++i) w.writeBinaryString(blob);
    const auto bytes = w.toByteArray();
    for (auto _ : state) {
        ByteArrayReader r(bytes);
        for (int i = 0; i < FIELDS; ++i) benchmark::DoNotOptimize(r.readBinaryStringView().data());
    }
    state.SetItemsProcessed(state.iterations() * FIELDS);
}
BENCHMARK(BM_ReadBinaryStringView);

// bits must be a multiple of 8 and at least 8: the division drops any remainder, and the first
// byte is written without a check. 256 bits make 32 bytes, which encode as 37: a 4-byte length,
// the zero byte and the value.
BigInteger mpintOfBits(int bits) {
    auto bytes = randomBytes(static_cast<size_t>(bits / 8), 4);
    bytes[0] |= 0x80; // full length, so a leading zero byte is written
    return BigInteger::fromUnsigned(bytes);
}

void BM_WriteMpint(benchmark::State& state) {
    const auto value = mpintOfBits(static_cast<int>(state.range(0)));
    ByteArrayWriter w(1024);
    for (auto _ : state) {
        w.reset();
        w.writeBigInteger(value);
        benchmark::DoNotOptimize(w.array().data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteMpint)->Arg(256)->Arg(2048)->Arg(8192);

// The value is encoded once up front; each round then parses it from the start, including building
// the BigInteger.
void BM_ReadMpint(benchmark::State& state) {
    ByteArrayWriter w;
    w.writeBigInteger(mpintOfBits(static_cast<int>(state.range(0))));
    const auto bytes = w.toByteArray();
    for (auto _ : state) {
        ByteArrayReader r(bytes);
        benchmark::DoNotOptimize(r.readBigInteger());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadMpint)->Arg(256)->Arg(2048)->Arg(8192);

// Covers the two's complement form that mpints use for negative numbers, which needs a conversion
// both ways. The 2048-bit magnitude has its top bit set, so the negative value takes 257 bytes
// instead of 256.
void BM_NegativeMpintRoundTrip(benchmark::State& state) {
    std::string hex = "-";
    hex += mpintOfBits(2048).toHex();
    const auto value = BigInteger::fromHex(hex);
    ByteArrayWriter w(1024);
    for (auto _ : state) {
        w.reset();
        w.writeBigInteger(value);
        // Reads straight from the writer's array, so it must be created after the write in each
        // round. The mpint's own length tells the reader where the value ends.
        ByteArrayReader r(w.array());
        benchmark::DoNotOptimize(r.readBigInteger());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NegativeMpintRoundTrip);

// SSH_MSG_CHANNEL_DATA: byte 94, uint32 recipient channel, string data; built in a
// pooled packet (reset, fields, finish), then parsed the way the connection layer does.
void BM_ChannelDataPacket(benchmark::State& state) {
    const auto data = randomBytes(static_cast<size_t>(state.range(0)), 5);
    // One packet object serves all rounds, so after the first round the figure reflects reuse and
    // not a new packet each time.
    Packet p;
    for (auto _ : state) {
        p.reset();
        p.write(94);
        p.writeInt(3);
        p.writeBinaryString(data);
        // Has to come before the parsing: the first integer read below is the packet length, which
        // none of the writes above supplied.
        p.finish();
        ByteArrayReader r(p.array());
        // The reads mirror the writes in order and width, with the length in front; a field added
        // to one side must be added to the other.
        const int64_t length = r.readInt();
        const int type = r.read();
        const int64_t channel = r.readInt();
        const auto body = r.readBinaryStringView();
        // Adding the three parsed numbers keeps all of them in use, so none of the reads can be
        // optimized away.
        benchmark::DoNotOptimize(length + type + channel);
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(state.iterations());
    // Only the channel data counts, without the header fields or padding.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChannelDataPacket)->Arg(1024)->Arg(32768);

// SSH_FXP_WRITE: byte 6, uint32 id, string handle, uint64 offset, string data.
void BM_SftpWritePacket(benchmark::State& state) {
    const auto data = randomBytes(32768, 6);
    const auto handle = randomBytes(4, 7);
    Packet p;
    uint64_t offset = 0;
    for (auto _ : state) {
        p.reset();
        p.write(6);
        // offset grows by 32768, which is 2^15, each round, so the shift turns it into the request
        // ids 0, 1, 2 and so on without a second counter.
        p.writeInt(static_cast<int64_t>(offset >> 15));
        p.writeBinaryString(handle);
        p.writeUINT64(offset);
        p.writeBinaryString(data);
        p.finish();
        benchmark::DoNotOptimize(p.array().data());
        // Moves on as consecutive writes to one file would, so the id and offset fields differ
        // from packet to packet.
        offset += data.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_SftpWritePacket);

} // namespace
