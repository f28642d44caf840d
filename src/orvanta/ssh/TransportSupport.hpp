#pragma once
// Small helpers the transport's files share: wire integers, trimmed text and
// the console trace of an error.
#include "common/logger/DefaultLoggerContext.hpp"

#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::ssh::transport_support {

inline void putUint32(std::vector<uint8_t>& out, uint64_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

inline std::string trimmed(std::string_view text) {
    const auto blank = [](unsigned char c) { return c <= ' '; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// The console of the process is standard error: standard output may carry MCP.
inline void printTrace(const std::exception_ptr& error) {
    std::cerr << common::logger::DefaultLoggerContext::formatError(error) << '\n' << std::flush;
}

} // namespace orvanta::ssh::transport_support
