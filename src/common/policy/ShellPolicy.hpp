#pragma once
// The session channels' policy: which session requests are granted and the sizes
// the channels open with.
#include "common/permissions/Permissions.hpp"
#include "common/util/UnsignedInteger32.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace common::policy {

class ShellPolicy : public common::permissions::Permissions {
public:
    // SHELL 0x1000, EXEC 0x2000, SUBSYSTEM 0x4000; one object per constant.
    class ShellPermission final : public Permission {
    public:
        static const ShellPermission SHELL;
        static const ShellPermission EXEC;
        static const ShellPermission SUBSYSTEM;
        // In the order of their numbers.
        static std::span<const ShellPermission* const> values() noexcept;

        int32_t ordinal() const noexcept { return ordinal_; }
        const char* name() const noexcept { return name_; }
        int32_t nativeMask() const override { return mask_; }

    private:
        constexpr ShellPermission(int32_t ordinal, const char* name, int32_t mask) noexcept
            : ordinal_(ordinal), name_(name), mask_(mask) {}
        int32_t ordinal_;
        const char* name_;
        int32_t mask_;
    };

    // SHELL, EXEC and SUBSYSTEM granted (0x7000); no session time-out; windows
    // 1024000 and 131072; packets of 65536.
    ShellPolicy();

    const std::optional<std::chrono::milliseconds>& getSessionTimeout() const noexcept { return sessionTimeout_; }
    const common::util::UnsignedInteger32& getSessionMaxWindowSize() const noexcept { return sessionMaxWindowSize_; }
    const common::util::UnsignedInteger32& getSessionMinWindowSize() const noexcept { return sessionMinWindowSize_; }
    int32_t getSessionMaxPacketSize() const noexcept { return sessionMaxPacketSize_; }

private:
    std::optional<std::chrono::milliseconds> sessionTimeout_;
    common::util::UnsignedInteger32 sessionMaxWindowSize_;
    common::util::UnsignedInteger32 sessionMinWindowSize_;
    int32_t sessionMaxPacketSize_ = 0x10000;
};

} // namespace common::policy
