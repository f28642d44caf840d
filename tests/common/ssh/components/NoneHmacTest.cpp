/*
 * Tests the MAC named "none": it has length 0, writes no bytes and accepts whatever it is asked to
 * verify, with or without key material.
 */
#include "common/ssh/components/NoneHmac.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using common::ssh::SecurityLevel;
using common::ssh::components::NoneHmac;

TEST(NoneHmacTest, WritesNothingAndAcceptsEverything) {
    const auto mac = NoneHmac::NoneHmacFactory().create();
    mac->init({});
    mac->init(std::vector<uint8_t>(1024, 7));
    // Filler that would reveal a write by generate.
    std::vector<uint8_t> output(4, 0xAA);
    const std::vector<uint8_t> data{1, 2, 3};
    mac->generate(5, data, 0, data.size(), output, 0);
    EXPECT_EQ(output, std::vector<uint8_t>(4, 0xAA));
    // The output still holds the 0xAA filler, which was never computed from the data, and it is
    // accepted all the same.
    EXPECT_TRUE(mac->verify(5, data, 0, data.size(), output, 0));
    EXPECT_TRUE(mac->verify(0, {}, 0, 0, {}, 0));

    EXPECT_EQ(mac->getAlgorithm(), "none");
    EXPECT_EQ(mac->getSecurityLevel(), SecurityLevel::WEAK);
    EXPECT_EQ(mac->getPriority(), 0);
    EXPECT_EQ(mac->getMacLength(), 0);
    EXPECT_EQ(mac->getMacSize(), 0);
    EXPECT_FALSE(mac->isETM());
    EXPECT_EQ(NoneHmac::NoneHmacFactory().getKeys(), std::vector<std::string>{"none"});
    EXPECT_TRUE(NoneHmac::NoneHmacFactory().isEnabledByDefault());
}

} // namespace
