#pragma once
// The name/data pairs of an OpenSSH certificate: critical options and extensions.
// The data is kept raw, as the certificate carries it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace common::publickey {

class EncodedExtension {
public:
    EncodedExtension(std::string name, std::optional<std::vector<uint8_t>> data)
        : name_(std::move(name)), data_(std::move(data)) {}
    virtual ~EncodedExtension() = default;

    const std::string& getName() const noexcept { return name_; }
    // The whole content of the data string; absent for a flag.
    const std::optional<std::vector<uint8_t>>& getData() const noexcept { return data_; }
    // The text of data that is exactly one string (force-command, source-address);
    // none for absent or empty data, or data of any other shape.
    std::optional<std::string> getStringValue() const;

private:
    std::string name_;
    std::optional<std::vector<uint8_t>> data_;
};

class CriticalOption : public EncodedExtension {
public:
    using EncodedExtension::EncodedExtension;
    // Every name ("force-command", "source-address" or any other) keeps its data.
    static CriticalOption createKnownOption(const std::string& name, std::vector<uint8_t> data);
};

class CertificateExtension : public EncodedExtension {
public:
    using EncodedExtension::EncodedExtension;
    // The class that the name selects: the permit-* and no-presence-required
    // flags drop their data; every other name keeps it.
    static std::shared_ptr<CertificateExtension> createKnownExtension(const std::string& name,
                                                                      std::vector<uint8_t> data);
};

// A flag: name only.
class NamedCertificateExtension : public CertificateExtension {
public:
    explicit NamedCertificateExtension(std::string name) : CertificateExtension(std::move(name), std::nullopt) {}
};

class StringCertificateExtension : public CertificateExtension {
public:
    using CertificateExtension::CertificateExtension;
};

class DefaultCertificateExtension : public CertificateExtension {
public:
    using CertificateExtension::CertificateExtension;
};

} // namespace common::publickey
