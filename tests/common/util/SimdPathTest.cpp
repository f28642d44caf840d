/*
 * Checks which SIMD levels count as supported and how a Scope switches the current level for its
 * lifetime. The levels are ordered, and all of them up to the best one must be usable. The tests
 * hold on any machine because they compare with best() instead of naming a fixed level.
 */
#include "common/util/SimdPath.hpp"

#include "common/util/Errors.hpp"

#include <gtest/gtest.h>

namespace common::util {
namespace {

using Level = SimdPath::Level;

TEST(SimdPathTest, EveryLevelUpToTheBestIsSupported) {
    const Level best = SimdPath::best();
    EXPECT_TRUE(SimdPath::isSupported(Level::PORTABLE));
    for (Level l : {Level::PORTABLE, Level::SSE2, Level::AVX2, Level::AVX512}) {
        SCOPED_TRACE(SimdPath::name(l));
        EXPECT_EQ(SimdPath::isSupported(l), static_cast<int32_t>(l) <= static_cast<int32_t>(best));
    }
#if defined(__x86_64__)
    EXPECT_TRUE(SimdPath::isSupported(Level::SSE2)); // part of every x86-64
#endif
    // A number cast to Level must be refused above as well as below the known range, not just
    // compared with the best.
    EXPECT_FALSE(SimdPath::isSupported(static_cast<Level>(4)));
    EXPECT_FALSE(SimdPath::isSupported(static_cast<Level>(-1)));
}

TEST(SimdPathTest, ScopesNestAndRestore) {
    const Level before = SimdPath::current();
    {
        const SimdPath::Scope outer(Level::PORTABLE);
        EXPECT_EQ(SimdPath::current(), Level::PORTABLE);
        {
            // Scopes have to end in reverse order, since each puts back the level it found.
            const SimdPath::Scope inner(SimdPath::best());
            EXPECT_EQ(SimdPath::current(), SimdPath::best());
        }
        EXPECT_EQ(SimdPath::current(), Level::PORTABLE);
    }
    EXPECT_EQ(SimdPath::current(), before);
}

TEST(SimdPathTest, RefusesALevelTheMachineCannotRun) {
    const Level before = SimdPath::current();
    EXPECT_THROW(SimdPath::Scope(static_cast<Level>(4)), common::util::IllegalArgumentException);
    // On a machine whose best level is AVX512 this scope would be valid, so the check applies only
    // elsewhere.
    if (SimdPath::best() != Level::AVX512) {
        EXPECT_THROW(SimdPath::Scope(Level::AVX512), common::util::IllegalArgumentException);
    }
    // A constructor that throws gets no destructor call to undo its work, so it must refuse before
    // it changes the level.
    EXPECT_EQ(SimdPath::current(), before);
}

} // namespace
} // namespace common::util
