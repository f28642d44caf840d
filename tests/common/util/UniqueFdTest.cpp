#include "common/util/UniqueFd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace common::util {
namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Both ends of a fresh pipe, each with its own owner.
std::pair<UniqueFd, UniqueFd> pipeEnds() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(UniqueFdTest, ClosesWhatItOwnsWhenItGoes) {
    int raw = -1;
    {
        auto [in, out] = pipeEnds();
        raw = in.get();
        EXPECT_TRUE(in.valid());
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
    EXPECT_FALSE(UniqueFd().valid());
    EXPECT_EQ(UniqueFd().get(), -1);
}

TEST(UniqueFdTest, MovesHandOverTheDescriptorAndCloseTheOneReplaced) {
    auto [in, out] = pipeEnds();
    const int first = in.get();
    const int second = out.get();

    UniqueFd moved(std::move(in));
    EXPECT_EQ(moved.get(), first);
    EXPECT_EQ(in.get(), -1); // the moved-from owner is empty
    EXPECT_TRUE(isOpen(first));

    moved = std::move(out); // the first is closed, the second taken over
    EXPECT_EQ(moved.get(), second);
    EXPECT_EQ(out.get(), -1);
    EXPECT_FALSE(isOpen(first));
    EXPECT_TRUE(isOpen(second));
}

TEST(UniqueFdTest, ReleaseHandsOverWithoutClosing) {
    int raw = -1;
    {
        auto [in, out] = pipeEnds();
        raw = in.release();
        EXPECT_EQ(in.get(), -1);
        EXPECT_EQ(in.release(), -1); // nothing left to hand over
    }
    EXPECT_TRUE(isOpen(raw));
    UniqueFd adopted(raw); // closes it at the end of the test
}

TEST(UniqueFdTest, ResetClosesAndAdoptsButKeepsItsOwnDescriptor) {
    auto [in, out] = pipeEnds();
    const int first = in.get();
    const int second = out.release();

    in.reset(in.get()); // itself: nothing closes
    EXPECT_TRUE(isOpen(first));

    in.reset(second);
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(in.get(), second);

    in.reset();
    EXPECT_FALSE(isOpen(second));
    EXPECT_FALSE(in.valid());
    in.reset(); // again: harmless
}

} // namespace
} // namespace common::util
