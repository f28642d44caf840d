/*
 * Builds immutable sets of signature names. The builder gathers names and the strict flag, and
 * build moves a copy into a shared const set, so copies of a policy share one set.
 */
#include "common/policy/SignaturePolicy.hpp"

namespace common::policy {

// Allocates an empty set because getSupportedSignatures dereferences names_ without a null test.
SignaturePolicy::SignaturePolicy() : names_(std::make_shared<const std::set<std::string>>()) {}

SignaturePolicy::SignaturePolicy(std::set<std::string> names, bool strict)
    : names_(std::make_shared<const std::set<std::string>>(std::move(names))), strict_(strict) {}

SignaturePolicy::SignaturePolicyBuilder&
SignaturePolicy::SignaturePolicyBuilder::withSupportedSignatures(const std::vector<std::string>& names) {
    names_.clear();
    return addSupportedSignatures(names);
}

SignaturePolicy::SignaturePolicyBuilder&
SignaturePolicy::SignaturePolicyBuilder::addSupportedSignatures(const std::vector<std::string>& names) {
    // The set drops duplicates and sorts the names, so the order given is lost.
    names_.insert(names.begin(), names.end());
    return *this;
}

SignaturePolicy::SignaturePolicyBuilder& SignaturePolicy::SignaturePolicyBuilder::withStrictMode(bool strict) {
    strict_ = strict;
    return *this;
}

SignaturePolicy::SignaturePolicyBuilder&
SignaturePolicy::SignaturePolicyBuilder::fromPolicy(const SignaturePolicy& policy) {
    // Copies the set, so later additions to the builder leave the source policy unchanged.
    names_ = policy.getSupportedSignatures();
    strict_ = policy.isStrict();
    return *this;
}

// Passes a copy of the names, so the builder stays usable and later changes to it do not affect
// this policy.
SignaturePolicy SignaturePolicy::SignaturePolicyBuilder::build() const { return SignaturePolicy(names_, strict_); }

} // namespace common::policy
