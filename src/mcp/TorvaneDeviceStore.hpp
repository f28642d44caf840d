#pragma once
// Where the enrolment credentials live: a folder under the user's home
// directory with defaults.json and, per server, config.json, dpop-key.enc and
// the key store that seals the secrets in them.
#include "common/util/SecureBytes.hpp"
#include "torvane/lib/DeviceStore.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hsm::encrypt { class SoftwareEncryptionProvider; }

namespace mcp {

// Holds no mutable state: copies share the password and the clock, and every
// operation reads or writes its files afresh. Each file is written whole
// (temporary file, then rename), so a reader sees an old or a new file.
class TorvaneDeviceStore : public torvane::lib::DeviceStore {
public:
    static constexpr const char* DEFAULTS_FILE = "defaults.json";
    static constexpr const char* CONFIG_FILE = "config.json";
    static constexpr const char* DPOP_KEY_FILE = "dpop-key.enc";
    static constexpr const char* KEY_STORE_FILE = "torvane-mcp-hsm.p12";
    static constexpr const char* KEY_STORE_ALIAS = "torvane-mcp";
    static constexpr const char* PASSWORD_FILE = "keystore-password";
    static constexpr const char* PASSWORD_SETTING = "zentrope.torvane.keyStorePassword";
    static constexpr const char* TOKEN_PREFIX = "enc::";

    // The members of config.json, in the order written.
    struct StoredCredentials {
        std::optional<std::string> serverUrl;
        std::optional<std::string> accessToken;
        std::optional<std::string> refreshToken;
        std::optional<std::string> keyId;
        int64_t accessTokenExpiresAt = 0;
    };
    // The one member of defaults.json.
    struct DefaultsRecord {
        std::optional<std::string> defaultServer;
    };

    // The key-store password is the process setting when it is set, else the
    // one kept in the base directory. Creates nothing on disk.
    explicit TorvaneDeviceStore(std::filesystem::path baseDir);
    // An absent password: the one kept in the base directory, made on first use.
    TorvaneDeviceStore(std::filesystem::path baseDir, std::optional<std::string_view> keyStorePassword,
                       std::shared_ptr<const torvane::lib::Clock> clock);

    // Rooted at ".torvane-mcp" in the user's home directory; reads and creates
    // nothing. IOException when there is no home directory to find.
    static TorvaneDeviceStore defaultStore();

    std::optional<torvane::lib::DeviceCredentials> loadCredentials(const std::string& serverUrl) const override;
    void saveCredentials(const torvane::lib::DeviceCredentials& credentials) const override;
    std::string loadDpopPrivateKey(const std::string& serverUrl) const override;
    void saveDpopPrivateKey(const std::string& serverUrl, std::string_view privateKeyJwk) const override;
    std::optional<std::string> getDefaultServer() const override;
    const torvane::lib::Clock& clock() const override { return *clock_; }

    // Base directory and server directory (0700), with missing parents.
    void initServer(const std::string& serverUrl) const;
    // Servers whose config.json names them, in directory order; damaged entries are skipped.
    std::vector<std::string> listServers() const;
    void setDefaultServer(const std::string& serverUrl) const;
    std::filesystem::path serverDir(const std::string& serverUrl) const;
    void ensureBaseDirExists() const;
    // A ready provider over the server's key store, which it creates when missing.
    std::unique_ptr<hsm::encrypt::SoftwareEncryptionProvider> buildHsm(const std::string& serverUrl) const;
    // Blank and absent tokens unchanged; others "enc::" + envelope, and back.
    std::optional<std::string> encryptToken(const std::string& serverUrl, const std::optional<std::string>& token) const;
    std::optional<std::string> decryptToken(const std::string& serverUrl, const std::optional<std::string>& stored) const;
    // Owner read and write only; a failure is ignored.
    static void restrictPermissions(const std::filesystem::path& file);
    // https://host:8443/ -> host_8443
    static std::string toServerKey(std::string_view url);

    const std::filesystem::path& baseDir() const noexcept { return baseDir_; }

protected:
    std::unique_ptr<torvane::lib::DirectoryLock> lockServer(const std::string& serverUrl) const override;

private:
    common::util::SecureBytes keyStorePassword() const; // NUL-terminated
    static StoredCredentials readStoredCredentials(const std::filesystem::path& file);

    std::filesystem::path baseDir_;
    std::shared_ptr<const common::util::SecureBytes> configuredPassword_; // null: the password file
    std::shared_ptr<const torvane::lib::Clock> clock_;
};

} // namespace mcp
