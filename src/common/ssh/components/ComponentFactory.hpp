#pragma once
// An algorithm table: SSH names mapped to factories, and the preference order
// from which the KEXINIT name lists are written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ssh/components/ComponentInstanceFactory.hpp"
#include "common/ssh/SecureComponent.hpp"

namespace common::ssh::components {

class ComponentManager;

// The half of ComponentFactory that deals in names only: the name table with
// its fixed iteration order, the preference order and the order operations.
//
// The name table iterates as a chained hash table does: a name's hash is
// h = 31*h + c over its characters (32-bit wrap-around), its bucket
// (h ^ (h >> 16)) & (B - 1); B is 16 from the first insertion and doubles once
// the entries pass three quarters of it; a copy of n entries starts with the
// smallest power of two B >= ceil(n / 0.75) and takes the entries in the
// source's order. Names come out bucket by bucket, in insertion order within
// one. configureSecurityLevel visits names in this order, which breaks ties
// between equal priorities, so the order lists depend on it.
//
// Thread use: add, order, removeAllBut, createDelimitedList and each removal of
// configureSecurityLevel hold the table's (reentrant) lock; lookups, clone and
// toArray take none and rely on the table not being changed meanwhile, which
// holds for the registry's tables (filled once at start-up, then only read) and
// for a context's copies (narrowed by their one owner).
class ComponentFactoryBase {
public:
    virtual ~ComponentFactoryBase() = default;
    ComponentFactoryBase& operator=(const ComponentFactoryBase&) = delete;

    // Replaces the preference order by those names that the table holds, in
    // their order (a name given twice occurs twice), and returns the first.
    // SshException "No algorithms supported" (BAD_API_USAGE), order unchanged,
    // when none is held.
    std::string order(const std::vector<std::string>& names);
    // Keeps in the preference order only the names among the ","-separated
    // tokens (empty tokens ignored, tokens not trimmed), in their present order.
    void removeAllBut(const std::string& names);
    // The comma-separated KEXINIT list: preferred first when it is in the order,
    // then the rest in order; names the manager disables never appear, nor do
    // the table's unlisted names, and excludedNames are left out (except the
    // preferred name, which bypasses them).
    std::string createDelimitedList(const std::string& preferred,
                                    const std::vector<std::string>& excludedNames);
    // The preference order.
    std::vector<std::string> toArray() const;

    // A name that createDelimitedList never writes, even as the preferred one,
    // while it stays in the table and the order (the "none" cipher and MAC are
    // never offered). Carried into clones.
    void addUnlisted(const std::string& name);

    // Names of the name table in its iteration order.
    std::vector<std::string> names() const;
    bool contains(const std::string& name) const { return slotOf(name).has_value(); }
    std::size_t size() const noexcept { return size_; }
    std::size_t bucketCount() const noexcept { return buckets_.size(); }
    const ComponentManager* getManager() const noexcept { return manager_; }

protected:
    // manager may be null: then no name counts as disabled. It must outlive the
    // table and its clones.
    explicit ComponentFactoryBase(const ComponentManager* manager) : manager_(manager) {}
    // A copy sized for the source's entries; see the class comment.
    ComponentFactoryBase(const ComponentFactoryBase& source);

    // Inserts name (or finds it) and returns its slot; appends it to the order
    // when it is not there yet. Caller holds the lock.
    std::size_t putName(const std::string& name, std::size_t newSlot);
    std::optional<std::size_t> slotOf(const std::string& name) const;

    void removeFromOrder(const std::string& name);       // takes the lock
    void replaceOrder(std::vector<std::string> order);   // takes the lock
    std::recursive_mutex& lock() const { return lock_; }

    [[noreturn]] static void throwNoAlgorithms();
    [[noreturn]] static void throwNotSupported(const std::string& name);
    [[noreturn]] static void throwCreateFailed(std::exception_ptr cause);

private:
    struct Entry {
        std::string name;
        std::size_t slot;
    };

    static uint32_t hashOf(const std::string& name) noexcept;
    std::size_t bucketOf(const std::string& name) const noexcept;
    void resize(std::size_t buckets);
    bool isDisabled(const std::string& name) const;
    bool isUnlisted(const std::string& name) const;

    const ComponentManager* manager_;
    std::vector<std::vector<Entry>> buckets_; // empty until the first insertion
    std::size_t size_ = 0;
    std::vector<std::string> order_;
    std::vector<std::string> unlisted_;
    mutable std::recursive_mutex lock_;
};

// The table of one kind of component. getInstance makes a new component on
// every call; nothing is cached.
template <class T>
class ComponentFactory : public ComponentFactoryBase {
public:
    using Factory = ComponentInstanceFactory<T>;

    explicit ComponentFactory(const ComponentManager* manager) : ComponentFactoryBase(manager) {}
    ~ComponentFactory() override = default;

    // Each of the factory's names now resolves to it (replacing an earlier
    // factory of that name) and is appended to the order unless already there.
    void add(std::shared_ptr<const Factory> factory) {
        std::scoped_lock guard(lock());
        for (const auto& name : factory->getKeys()) {
            const std::size_t slot = putName(name, factories_.size());
            if (slot == factories_.size()) factories_.push_back(factory);
            else factories_[slot] = factory;
        }
    }

    // SshException "<name> is not supported" (UNSUPPORTED_ALGORITHM) for a name
    // the table lacks; a failing create() becomes SshException with the cause's
    // message (INTERNAL_ERROR). The preference order is not consulted. No lock.
    std::unique_ptr<T> getInstance(const std::string& name) const {
        const auto slot = slotOf(name);
        if (!slot) throwNotSupported(name);
        std::unique_ptr<T> component;
        try {
            component = factories_[*slot]->create();
        } catch (...) {
            throwCreateFailed(std::current_exception());
        }
        if (!component) throwCreateFailed(nullptr);
        return component;
    }

    // An independent copy sharing the factories.
    virtual std::unique_ptr<ComponentFactory> clone() const {
        return std::unique_ptr<ComponentFactory>(new ComponentFactory(*this));
    }

    // Keeps only components of at least level in the order, sorted by priority,
    // highest first; equal priorities keep the name table's iteration order.
    // Names dropped earlier but held by the table come back. SshException
    // "No algorithms supported" (BAD_API_USAGE) when nothing remains.
    void configureSecurityLevel(SecurityLevel level) {
        std::vector<std::unique_ptr<T>> kept;
        for (const auto& name : names()) {
            auto component = getInstance(name);
            if (static_cast<int32_t>(component->getSecurityLevel()) < static_cast<int32_t>(level))
                removeFromOrder(name);
            else
                kept.push_back(std::move(component));
        }
        std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
            return a->getPriority() > b->getPriority();
        });
        std::vector<std::string> sorted;
        sorted.reserve(kept.size());
        for (const auto& component : kept) sorted.push_back(component->getAlgorithm());
        if (sorted.empty()) throwNoAlgorithms();
        replaceOrder(std::move(sorted));
    }

protected:
    ComponentFactory(const ComponentFactory& source)
        : ComponentFactoryBase(source), factories_(source.factories_) {}

private:
    std::vector<std::shared_ptr<const Factory>> factories_; // by slot
};

} // namespace common::ssh::components
