// shell_read over the fake transport when the connection ends under a shell
// that has output waiting: what either stream holds is answered first, and
// only the read after it fails, naming the end.
#include "mcp/McpToolset.hpp"

#include "client/SessionChannelNG.hpp"
#include "mcp/HandleRegistry.hpp"

#include "orvanta/ssh/connection/ChannelTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace mcp {
namespace {

using Json = McpToolset::Json;
using channel_test::EXTENDED;

class McpToolsetShellReadTest : public channel_test::ChannelFixture {
protected:
    std::shared_ptr<client::SessionChannelNG> session() {
        auto channel = std::make_shared<client::SessionChannelNG>(
            32768, common::util::UnsignedInteger32(65536), common::util::UnsignedInteger32(65536),
            common::util::UnsignedInteger32(8192), nullptr, false);
        openOurs(channel);
        return channel;
    }
    void injectStderr(const orvanta::ssh::ChannelNG& channel, const std::string& bytes) {
        inject(channel_test::Payload(EXTENDED)
                   .u32(channel.getLocalId())
                   .u32(1)
                   .u32(static_cast<int64_t>(bytes.size()))
                   .raw(bytes));
        ASSERT_TRUE(dataDrained());
    }
};

TEST_F(McpToolsetShellReadTest, OutputWaitingWhenTheConnectionEndsIsReadBeforeTheFailure) {
    // The stream drained first fails beside the other's bytes, and so does a
    // standard output stream that held nothing at the close and went with the
    // channel: both name the end.
    const struct {
        const char* name;
        std::string out, err;
    } rows[] = {
        {"StandardOutput", "out\n", ""},
        {"StandardError", "", "err\n"},
        {"Both", "out\n", "err\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        make();
        const auto channel = session();
        HandleRegistry registry;
        const Json args{{"shellHandle", registry.registerShell(channel)}};
        ASSERT_FALSE(McpToolset::shellRead(args, registry).isError); // both streams made, nothing yet
        if (!row.out.empty()) injectData(*channel, row.out);
        if (!row.err.empty()) injectStderr(*channel, row.err);

        // The connection ends as the transport ends it, in the server's words:
        // every channel closed and freed, without an EOF from the server.
        connection->ended("Server shutting down");
        settle();
        ASSERT_EQ(channel->getState(), orvanta::ssh::ChannelNG::State::CLOSED);

        const auto first = McpToolset::shellRead(args, registry);
        ASSERT_FALSE(first.isError) << first.content.dump();
        EXPECT_EQ(first.structuredContent["stdout"], row.out);
        EXPECT_EQ(first.structuredContent["stderr"], row.err);
        EXPECT_EQ(first.structuredContent["stdoutBytes"], row.out.size());
        EXPECT_EQ(first.structuredContent["stderrBytes"], row.err.size());
        const auto drained = McpToolset::shellRead(args, registry);
        EXPECT_TRUE(drained.isError);
        EXPECT_EQ(drained.content[0]["text"], "shell_read failed: The connection was closed: Server shutting down");
        registry.close();
    }
}

} // namespace
} // namespace mcp
