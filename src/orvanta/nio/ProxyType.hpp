#pragma once
// How a new socket reaches its target.
#include <cstdint>
#include <vector>

namespace orvanta::nio {

enum class ProxyType : int32_t { NONE = 0, SOCKS4 = 1, SOCKS5 = 2, HTTP = 3 };

// The four kinds in order, as a new list each time.
std::vector<ProxyType> proxyTypeValues();

} // namespace orvanta::nio
