/*
 * Defines the session permissions and a default policy that grants all three. Each permission owns
 * one bit, so the OR in the constructor keeps them separately testable by the inherited check.
 */
#include "common/policy/ShellPolicy.hpp"

namespace common::policy {

constinit const ShellPolicy::ShellPermission ShellPolicy::ShellPermission::SHELL{0, "SHELL", 0x1000};
constinit const ShellPolicy::ShellPermission ShellPolicy::ShellPermission::EXEC{1, "EXEC", 0x2000};
constinit const ShellPolicy::ShellPermission ShellPolicy::ShellPermission::SUBSYSTEM{2, "SUBSYSTEM", 0x4000};

std::span<const ShellPolicy::ShellPermission* const> ShellPolicy::ShellPermission::values() noexcept {
    // Holds addresses, not copies, so identity comparison with the named constants works.
    static constexpr const ShellPermission* VALUES[] = {&SHELL, &EXEC, &SUBSYSTEM};
    return VALUES;
}

// The maximum window 0xFA000 is 1000 * 1024 and the minimum 0x20000 is 128 * 1024.
ShellPolicy::ShellPolicy()
    : Permissions(ShellPermission::SHELL.nativeMask() | ShellPermission::EXEC.nativeMask() |
                  ShellPermission::SUBSYSTEM.nativeMask()),
      sessionMaxWindowSize_(0xFA000),
      sessionMinWindowSize_(0x20000) {}

} // namespace common::policy
