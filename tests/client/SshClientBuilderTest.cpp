// The builder of SshClient: its defaults, the user name, the time-out in
// whole milliseconds, the authenticator set and the policy set.
#include "client/SshClient.hpp"

#include "client/PasswordAuthenticator.hpp"
#include "client/PrivateKeyFileAuthenticator.hpp"
#include "client/SimpleClientAuthenticator.hpp"
#include "UserKeySupport.hpp"
#include "common/util/Errors.hpp"
#include "common/policy/FileSystemPolicy.hpp"
#include "common/policy/ShellPolicy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using client::SshClient;

// Concrete authenticator that does nothing, so that the builder has objects to hold. Every
// instance gives the same name, which lets the order test show that duplicates are found by object
// and not by name.
class IdleAuthenticator final : public client::SimpleClientAuthenticator {
public:
    void authenticate(client::TransportProtocolClient&, const std::string&) override {}
    std::string getName() const override { return "idle"; }
};

TEST(SshClientBuilderTest, StartsWithNothingSetAndTheClientDefaults) {
    const auto builder = SshClient::SshClientBuilder::create();
    // The getters give an empty optional for a value that was not set, so a caller can tell "not
    // set" from a value equal to the default. The defaults are constants of SshClient, checked
    // further down.
    EXPECT_FALSE(builder.getHostname());
    EXPECT_FALSE(builder.getPort());
    EXPECT_FALSE(builder.getUsername());
    EXPECT_FALSE(builder.getConnectTimeout());
    EXPECT_TRUE(builder.getAuthenticators().empty());
    EXPECT_TRUE(builder.getPolicies().empty());
    EXPECT_STREQ(SshClient::DEFAULT_HOST, "localhost");
    EXPECT_EQ(SshClient::DEFAULT_PORT, 22);
    EXPECT_STREQ(SshClient::DEFAULT_USERNAME, "guest");
    EXPECT_EQ(SshClient::DEFAULT_CONNECT_TIMEOUT, 30000ms);
}

TEST(SshClientBuilderTest, TargetHalvesAndUserName) {
    auto builder = SshClient::SshClientBuilder::create();
    // withTarget sets both halves and withPort then replaces one of them: the host stays
    // example.org while 2200 becomes -1.
    builder.withTarget("example.org", 2200).withPort(-1);
    EXPECT_EQ(builder.getHostname(), "example.org");
    EXPECT_EQ(builder.getPort(), -1); // not checked here: the connect refuses it
    builder.withHostname("other.example").withUsername("alice");
    EXPECT_EQ(builder.getHostname(), "other.example");
    EXPECT_EQ(builder.getUsername(), "alice");
    builder.withUsername(""); // means "guest" again
    EXPECT_FALSE(builder.getUsername());
}

TEST(SshClientBuilderTest, KeepsTheTimeOutItIsGiven) {
    auto builder = SshClient::SshClientBuilder::create();
    // The sum is 2000.999999 ms, one nanosecond short of 2001 ms, so rounding up instead of
    // cutting off would show.
    builder.withConnectTimeout(2s + 999999ns);
    // An ASSERT, since the next check dereferences the optional.
    ASSERT_TRUE(builder.getConnectTimeout());
    // Whole milliseconds: seconds * 1000 plus nanoseconds / 1000000.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*builder.getConnectTimeout()), 2000ms);
    builder.withConnectTimeout(1500ms);
    EXPECT_EQ(*builder.getConnectTimeout(), 1500ms);
}

TEST(SshClientBuilderTest, AuthenticatorsKeepTheirOrderWithoutDuplicates) {
    auto a = std::make_shared<IdleAuthenticator>();
    auto b = std::make_shared<IdleAuthenticator>();
    auto c = std::make_shared<IdleAuthenticator>();
    auto builder = SshClient::SshClientBuilder::create();
    // Traced: b and a go in, the second b is dropped, then c is appended and the second a is
    // dropped. An object keeps the first place it took, hence b, a, c.
    builder.addAuthenticators({b, a}).addAuthenticator(b).addAuthenticators({c, a});
    const std::vector<std::shared_ptr<client::ClientAuthenticator>> expected{b, a, c};
    EXPECT_EQ(builder.getAuthenticators(), expected);
    EXPECT_THROW(builder.addAuthenticator(nullptr), std::invalid_argument);
}

TEST(SshClientBuilderTest, WithPoliciesReplacesAndAddPoliciesAdds) {
    auto shell = std::make_shared<common::policy::ShellPolicy>();
    auto files = std::make_shared<common::policy::FileSystemPolicy>();
    auto otherShell = std::make_shared<common::policy::ShellPolicy>();
    auto builder = SshClient::SshClientBuilder::create();
    builder.withPolicies({shell, files});
    // Had this call appended, shell and files would still stand before otherShell.
    builder.withPolicies({otherShell});
    using Policies = std::vector<std::shared_ptr<common::policy::Policy>>;
    EXPECT_EQ(builder.getPolicies(), (Policies{otherShell}));
    // otherShell is already held and keeps its place, so files alone is appended, although it
    // comes first in the argument.
    builder.addPolicies({files, otherShell});
    EXPECT_EQ(builder.getPolicies(), (Policies{otherShell, files}));
}

TEST(SshClientBuilderTest, PrivateKeyFileIsParsedAtOnce) {
    testsupport::ScratchDirectory dir;
    const auto key = user_key_test::makeKey(dir.path(), "id_ed25519", "ed25519");
    auto builder = SshClient::SshClientBuilder::create();
    builder.withPrivateKeyFile(key);
    // Stops the test before the index below could reach into an empty list.
    ASSERT_EQ(builder.getAuthenticators().size(), 1u);
    const auto* added = dynamic_cast<client::PrivateKeyFileAuthenticator*>(builder.getAuthenticators()[0].get());
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->getPath(), key);

    // A read failure is not an I/O error of the builder's, but carries one with its text.
    const struct {
        const char* name;
        // The absent path cannot be opened; the directory exists but cannot be read as a key file.
        // Both must end in the same exception type.
        std::filesystem::path path;
    } unreadable[] = {{"Missing", dir.path() / "absent"}, {"Directory", dir.path()}};
    for (const auto& row : unreadable) {
        SCOPED_TRACE(row.name);
        try {
            builder.withPrivateKeyFile(row.path);
            ADD_FAILURE() << "parsed";
        } catch (const common::util::IOException&) {
            ADD_FAILURE() << "an I/O error left the builder";
        } catch (const common::util::IllegalStateException& e) {
            // The outer exception has to repeat the text of the one it carries. Rethrowing the
            // cause is how its type is checked, and a null exception_ptr must not be rethrown,
            // hence the ASSERT first.
            const auto cause = common::util::causeOf(e);
            ASSERT_TRUE(cause);
            EXPECT_EQ(common::util::messageOf(cause).value_or(""), e.what());
            EXPECT_THROW(std::rethrow_exception(cause), common::util::IOException);
        }
    }
    // The two failed calls added nothing: the size is still that of the one good key.
    EXPECT_EQ(builder.getAuthenticators().size(), 1u);
}

// Each call appends a password authenticator of its own; the prompt is asked
// only when the authenticator runs, so a supplier may answer none later.
TEST(SshClientBuilderTest, PasswordMethodsAppendAPasswordAuthenticatorEach) {
    int asked = 0;
    auto builder = SshClient::SshClientBuilder::create();
    // An empty password is a real answer, not the lack of one: it comes back as "" below, while
    // the prompt gives nullopt.
    builder.withPassword("").withPasswordPrompt([&]() -> std::optional<std::string> {
        ++asked;
        return std::nullopt;
    });
    builder.withPassword("secret");
    ASSERT_EQ(builder.getAuthenticators().size(), 3u);
    EXPECT_EQ(asked, 0);
    std::vector<std::optional<std::string>> answers;
    for (const auto& authenticator : builder.getAuthenticators()) {
        const auto* password = dynamic_cast<client::PasswordAuthenticator*>(authenticator.get());
        ASSERT_NE(password, nullptr);
        EXPECT_EQ(password->getName(), "password");
        // get() is what runs the supplier, so asked goes from 0 to 1 within this loop, at the
        // second authenticator.
        answers.push_back(password->getPasswordPrompt()->get());
    }
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"", std::nullopt, "secret"}));
    EXPECT_EQ(asked, 1);
}

} // namespace
