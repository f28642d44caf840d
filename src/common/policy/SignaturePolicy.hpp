#pragma once
// The signature algorithms the server announced ("server-sig-algs"). Never changed
// once built: the transport builds a new one and replaces the context's, so a reader
// holding the old one sees a consistent set.
#include "common/policy/Policy.hpp"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace common::policy {

class SignaturePolicy : public Policy {
public:
    class SignaturePolicyBuilder {
    public:
        // Empties the set, then adds the names.
        SignaturePolicyBuilder& withSupportedSignatures(const std::vector<std::string>& names);
        SignaturePolicyBuilder& addSupportedSignatures(const std::vector<std::string>& names);
        SignaturePolicyBuilder& withStrictMode(bool strict);
        // The policy's names (replacing the builder's) and its strict mode.
        SignaturePolicyBuilder& fromPolicy(const SignaturePolicy& policy);
        SignaturePolicy build() const;

    private:
        std::set<std::string> names_;
        bool strict_ = false;
    };

    // No names, not strict.
    SignaturePolicy();

    // Ascending string order; read-only.
    const std::set<std::string>& getSupportedSignatures() const noexcept { return *names_; }
    bool isStrict() const noexcept { return strict_; }

private:
    SignaturePolicy(std::set<std::string> names, bool strict);

    std::shared_ptr<const std::set<std::string>> names_;
    bool strict_ = false;
};

} // namespace common::policy
