#pragma once
// The JSON-RPC parse held against the JSON library's own.
#include "mcp/protocol/JsonRpc.hpp"

#include <string>

#include <gtest/gtest.h>

namespace mcp::protocol::parse_test {

// The same value as the library's own parse, members in the same order and of the same types.
inline void expectParsedAsTheParserDoes(const std::string& text) {
    const Json expected = Json::parse(text);
    const Json parsed = JsonRpc::parse(text);
    EXPECT_EQ(parsed, expected);
    EXPECT_EQ(parsed.dump(), expected.dump()) << "member order and number types too";
}

// Refused with the detail expected, whether the refusal is thrown or handed back.
inline void expectRefusedWith(const std::string& text, const std::string& expected) {
    try {
        JsonRpc::parse(text);
        ADD_FAILURE() << "accepted";
    } catch (const McpError& e) {
        EXPECT_EQ(e.code(), ErrorCode::PARSE_ERROR);
        EXPECT_STREQ(e.what(), "Parse error");
        EXPECT_EQ(e.data(), expected);
    }
    std::string refusal;
    EXPECT_FALSE(JsonRpc::parse(text, refusal));
    EXPECT_EQ(refusal, expected);
}

} // namespace mcp::protocol::parse_test
