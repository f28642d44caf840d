#pragma once
// The policy of connecting addresses: permission to connect, address lists and the
// records of failed authentications and temporary bans, which expire on their own.
#include "common/permissions/Permissions.hpp"
#include "common/util/ExpiringConcurrentHashMap.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace common::policy {

class IPPolicy : public common::permissions::Permissions {
public:
    // ALLOW_CONNECT 1, DISABLE_BAN 2; one object per constant.
    class IPPermission final : public Permission {
    public:
        static const IPPermission ALLOW_CONNECT;
        static const IPPermission DISABLE_BAN;
        static std::span<const IPPermission* const> values() noexcept;

        int32_t ordinal() const noexcept { return ordinal_; }
        const char* name() const noexcept { return name_; }
        int32_t nativeMask() const override { return mask_; }

    private:
        constexpr IPPermission(int32_t ordinal, const char* name, int32_t mask) noexcept
            : ordinal_(ordinal), name_(name), mask_(mask) {}
        int32_t ordinal_;
        const char* name_;
        int32_t mask_;
    };

    // A list of address entries, safe for concurrent use.
    class IPStore {
    public:
        void add(const std::string& address);
        bool contains(const std::string& address) const;
        std::vector<std::string> entries() const;
        std::size_t size() const;

    private:
        mutable std::mutex mutex_;
        std::deque<std::string> entries_;
    };

    // Address to count, and address to ban time, each entry kept for a period after
    // its address was first put.
    using AddressRecords = common::util::ExpiringConcurrentHashMap<std::string, int64_t>;

    static constexpr std::chrono::milliseconds DEFAULT_FAILED_AUTHENTICATION_PERIOD{300000};
    static constexpr std::chrono::milliseconds TEMPORARY_BAN_PERIOD{18000000};

    // ALLOW_CONNECT granted, empty lists and records.
    IPPolicy();

    // New, empty failed-authentication records whose entries live for the period.
    void setFailedAuthenticationThresholdPeriod(std::chrono::milliseconds period);

    IPStore& getAllowList() noexcept { return allowed_; }
    IPStore& getBlockList() noexcept { return blocked_; }
    AddressRecords& getFailedAuthentications() noexcept { return *failedAuthentications_; }
    AddressRecords& getTemporaryBans() noexcept { return *temporaryBans_; }

private:
    IPStore allowed_;
    IPStore blocked_;
    std::unique_ptr<AddressRecords> failedAuthentications_;
    std::unique_ptr<AddressRecords> temporaryBans_;
};

} // namespace common::policy
