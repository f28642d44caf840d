#pragma once
// What an algorithm table holds: one stateless factory per algorithm, found by
// its SSH names.
#include <memory>
#include <string>
#include <vector>

namespace common::ssh::components {

// T is the kind of component made (SshCipher, SshHmac, Digest, ...). Factories
// hold no state and are shared between a table and its clones, so every
// operation may run on any thread.
template <class T>
class ComponentInstanceFactory {
public:
    using Component = T;

    virtual ~ComponentInstanceFactory() = default;

    // A new, uninitialised component; may throw when the cryptography library
    // lacks the algorithm.
    virtual std::unique_ptr<T> create() const = 0;
    // The names the factory answers to; the first is the canonical one (switches,
    // self-test lines, the component's getAlgorithm).
    virtual std::vector<std::string> getKeys() const = 0;
    // False keeps the registry from ever registering the algorithm; no setting
    // can switch it on.
    virtual bool isEnabledByDefault() const { return true; }
};

} // namespace common::ssh::components
