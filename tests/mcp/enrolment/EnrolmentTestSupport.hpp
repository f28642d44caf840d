#pragma once
// What the store, service and authenticator tests share: a clock that sleeps
// by moving itself on, a started fake certificate service over plain http on
// loopback, and a store in a scratch directory with a fixed key-store password.
#include "common/util/CommandSupport.hpp"
#include "common/util/SettingsScope.hpp"
#include "mcp/TorvaneDeviceStore.hpp"
#include "mcp/TorvaneService.hpp"
#include "torvane/lib/Clock.hpp"
#include "torvane/lib/FakeCertService.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace enrolment_test {

// Starts at a fixed time; a sleep returns at once and moves the time on.
class FakeClock final : public torvane::lib::Clock {
public:
    explicit FakeClock(int64_t startMillis) : now_(startMillis) {}
    int64_t currentTimeMillis() const override { return now_.load(); }
    void sleep(std::chrono::milliseconds duration) const override {
        now_ += duration.count();
        std::scoped_lock lock(mutex_);
        sleeps_.push_back(duration.count());
    }
    void setSeconds(int64_t seconds) { now_ = seconds * 1000; }
    std::vector<int64_t> sleeps() const {
        std::scoped_lock lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::atomic<int64_t> now_;
    mutable std::mutex mutex_;
    mutable std::vector<int64_t> sleeps_;
};

constexpr const char* TEST_PASSWORD = "store-test-password";

template <class Call>
std::string errorText(Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The requests the fake logged for one endpoint.
inline std::vector<nlohmann::json> requestsTo(const testsupport::FakeCertService& fake, const std::string& endpoint) {
    std::vector<nlohmann::json> out;
    for (auto& r : fake.requests())
        if (r.value("endpoint", nlohmann::json()).is_string() && r["endpoint"] == endpoint) out.push_back(r);
    return out;
}

class EnrolmentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new testsupport::TestPki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        ::setenv("no_proxy", "*", 1); // libcurl honours proxy variables: every request here goes direct
        ::setenv("NO_PROXY", "*", 1);
        settings_.remove("zentrope.torvane.caFile").remove(mcp::TorvaneDeviceStore::PASSWORD_SETTING);
    }

    // A started fake over http on 127.0.0.1, signing with the test SSH CA.
    testsupport::FakeCertService& fake(nlohmann::json config = nlohmann::json::object()) {
        config["scheme"] = "http";
        config["sshCaKey"] = pki_->sshCaKey();
        fakes_.push_back(std::make_unique<testsupport::FakeCertService>(config));
        const auto why = fakes_.back()->start();
        if (!why.empty()) throw std::runtime_error(why);
        return *fakes_.back();
    }

    mcp::TorvaneDeviceStore store() const {
        return mcp::TorvaneDeviceStore(base(), std::string_view(TEST_PASSWORD), clock_);
    }
    mcp::TorvaneService service() const { return mcp::TorvaneService(store()); }
    std::filesystem::path base() const { return dir_ / "store"; }

    // Enrolled at the fake through the service, polling once.
    mcp::TorvaneService::RegistrationResult enrol(const testsupport::FakeCertService& fake, bool setDefault = true) {
        const auto pending = service().registerDevice(fake.url(), "torvane-cli", "signing", std::nullopt, 1, 600,
                                                      false, false, setDefault);
        return service().pollRegistration(fake.url(), "torvane-cli", *pending.deviceCode, pending.verificationUri,
                                          pending.userCode, 1, 600, false, setDefault);
    }

    static testsupport::TestPki* pki_;
    testsupport::SettingsScope settings_;
    testsupport::ScratchDirectory dir_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(1'800'000'000'000);
    std::vector<std::unique_ptr<testsupport::FakeCertService>> fakes_;
};

inline testsupport::TestPki* EnrolmentTest::pki_ = nullptr;

} // namespace enrolment_test
