#include "mcp/HandleRegistry.hpp"

#include "common/util/Errors.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <ctime>

namespace mcp {
namespace handles {

std::string newHandleId(const char* kind) {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw common::util::IllegalStateException("No random source for handle ids");
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return std::string(kind) + "-" + text;
}

std::string formatInstant(std::chrono::system_clock::time_point instant) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<nanoseconds>(instant.time_since_epoch());
    auto secs = duration_cast<seconds>(sinceEpoch);
    auto nanos = (sinceEpoch - secs).count();
    if (nanos < 0) { // before 1970: the fraction counts forward from the second below
        secs -= seconds(1);
        nanos += 1'000'000'000;
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    int n = static_cast<int>(std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm));
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            n += std::snprintf(text + n, sizeof text - n, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        else if (nanos % 1'000 == 0)
            n += std::snprintf(text + n, sizeof text - n, ".%06lld", static_cast<long long>(nanos / 1'000));
        else
            n += std::snprintf(text + n, sizeof text - n, ".%09lld", static_cast<long long>(nanos));
    }
    return std::string(text, static_cast<size_t>(n)) + "Z";
}

void CreationTimes::put(const std::string& id, std::chrono::system_clock::time_point instant) {
    std::scoped_lock lock(mutex_);
    map_[id] = instant;
}

std::optional<std::chrono::system_clock::time_point> CreationTimes::get(const std::string& id) const {
    std::scoped_lock lock(mutex_);
    const auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void CreationTimes::remove(const std::string& id) {
    std::scoped_lock lock(mutex_);
    map_.erase(id);
}

} // namespace handles

template class BasicHandleRegistry<HandleKinds>;

} // namespace mcp
