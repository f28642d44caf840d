// The algorithm library on its own: nothing in this program installs the
// registry, so getInstance reports what is missing instead of crashing.
#include "common/ssh/components/ComponentManager.hpp"

#include "common/ssh/SshException.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using common::ssh::SshException;
using common::ssh::components::ComponentManager;

// Each row gives a maker to install, with the message and reason expected in the nested cause.
// They cover a null maker, one that throws and one that returns null.
const struct {
    const char* name;
    ComponentManager::Maker maker;
    const char* cause;
    int32_t reason;
} FAILED_BUILDS[] = {
    {"NothingInstalled", nullptr, "No algorithm registry is installed: call common::publickey::installComponents()",
     SshException::INTERNAL_ERROR},
    {"MakerThrows",
     []() -> std::unique_ptr<ComponentManager> { throw SshException("no provider", SshException::JCE_ERROR); },
     "no provider", SshException::JCE_ERROR},
    {"MakerMakesNothing", []() -> std::unique_ptr<ComponentManager> { return nullptr; },
     "The installed maker made no algorithm registry", SshException::INTERNAL_ERROR},
};

TEST(ComponentManagerUninstalledTest, GetInstanceFailsWithTheCauseAndKeepsNothing) {
    for (const auto& c : FAILED_BUILDS) {
        SCOPED_TRACE(c.name);
        // Replaces the previous row's maker, which takes effect because a failed build leaves no
        // instance behind.
        ComponentManager::install(c.maker);
        for (int attempt = 0; attempt < 2; ++attempt) { // each call tries again
            try {
                ComponentManager::getInstance();
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                // The outer message is the same for every row; what went wrong is told by the
                // nested exception.
                EXPECT_STREQ(e.what(), "Unable to locate a cryptographic provider");
                try {
                    // Does nothing when no exception is nested, so control then reaches the
                    // failure below. ADD_FAILURE records and carries on, letting the remaining
                    // attempts and rows run.
                    std::rethrow_if_nested(e);
                    ADD_FAILURE() << "no cause";
                } catch (const SshException& cause) {
                    EXPECT_STREQ(cause.what(), c.cause);
                    EXPECT_EQ(cause.getReason(), c.reason);
                }
            }
        }
    }
    // Leaves the program with no maker installed, as it was before.
    ComponentManager::install(nullptr);
}

} // namespace
