// The channels a server may open towards the client: the two forwarded types,
// and nothing else.
#include "client/DefaultClientChannelFactory.hpp"

#include "client/RemoteForwardingClientChannel.hpp"
#include "client/UnixDomainSocketRemoteForwardingClientChannel.hpp"
#include "common/ssh/UnsupportedChannelException.hpp"

#include <gtest/gtest.h>

namespace {

// One factory is asked for each type by name: an accepted type is checked by its concrete class, a
// refused one by the exception and its exact text.
TEST(DefaultClientChannelFactoryTest, MakesTheForwardedTypesAndRefusesEveryOther) {
    client::DefaultClientChannelFactory factory;
    const auto tcp = factory.createChannel("forwarded-tcpip", nullptr);
    // The cast gives null for a null or differently typed channel, and ASSERT then ends the test
    // before tcp is dereferenced.
    ASSERT_TRUE(std::dynamic_pointer_cast<client::RemoteForwardingClientChannel>(tcp));
    EXPECT_EQ(tcp->getChannelType(), "forwarded-tcpip");
    EXPECT_FALSE(tcp->isOpen());
    const auto streamlocal = factory.createChannel("forwarded-streamlocal@openssh.com", nullptr);
    ASSERT_TRUE(std::dynamic_pointer_cast<client::UnixDomainSocketRemoteForwardingClientChannel>(streamlocal));
    EXPECT_EQ(streamlocal->getChannelType(), "forwarded-streamlocal@openssh.com");

    // "Forwarded-tcpip" differs from an accepted name only in its capital F, so matching must be
    // case-sensitive.
    for (const char* type : {"session", "x11", "direct-tcpip", "auth-agent@openssh.com", "Forwarded-tcpip"}) {
        SCOPED_TRACE(type);
        try {
            factory.createChannel(type, nullptr);
            // Reached only when nothing was thrown; it records the failure without throwing, so
            // the remaining types are still tried.
            ADD_FAILURE() << "created";
        } catch (const common::ssh::UnsupportedChannelException& e) {
            EXPECT_EQ(std::string(e.what()), std::string(type) + " is not a supported channel type");
        }
    }
}

} // namespace
