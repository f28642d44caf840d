/*
 * Keeps two structures side by side: a hash table from names to slot numbers, and a separate
 * preference list from which offers are written. The derived template owns the factories and uses
 * the slots as indexes into them. Narrowing the list leaves the table alone, so a name dropped
 * from the order can still be looked up. Iteration order is part of the behaviour, so the hash,
 * the bucket counts and the growth rule must stay as they are.
 */
#include "common/ssh/components/ComponentFactory.hpp"

#include "common/ssh/SshException.hpp"
#include "common/ssh/components/ComponentManager.hpp"

namespace common::ssh::components {

namespace {

// Has to be a power of two, because bucketOf masks with the count minus one.
constexpr std::size_t INITIAL_BUCKETS = 16;

// The smallest power of two that holds n entries at a load of three quarters.
std::size_t bucketsForCopy(std::size_t n) {
    // 12 entries need 16 buckets and get 16; 13 need 18 and get 32.
    const std::size_t needed = (n * 4 + 2) / 3; // ceil(n / 0.75)
    std::size_t buckets = 1;
    while (buckets < needed) buckets <<= 1;
    return buckets;
}

bool listHas(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// Slots are copied unchanged, so they stay valid for the factory vector that the derived copy
// constructor takes over. The lock is not copied: each table has its own.
ComponentFactoryBase::ComponentFactoryBase(const ComponentFactoryBase& source)
    : manager_(source.manager_), order_(source.order_), unlisted_(source.unlisted_) {
    if (source.size_ == 0) return; // behaves as a new table
    buckets_.resize(bucketsForCopy(source.size_));
    for (const auto& bucket : source.buckets_)
        for (const auto& entry : bucket) buckets_[bucketOf(entry.name)].push_back(entry);
    size_ = source.size_;
}

uint32_t ComponentFactoryBase::hashOf(const std::string& name) noexcept {
    uint32_t h = 0;
    // The cast makes bytes above 127 count the same whether char is signed or not. "ab" gives 31 *
    // 97 + 98 = 3105.
    for (const char c : name) h = 31 * h + static_cast<uint8_t>(c);
    return h;
}

// Needs at least one bucket, so callers deal with an empty table first. Folding the high half in
// lets it influence small tables; for 3105 with 16 buckets the result is 1.
std::size_t ComponentFactoryBase::bucketOf(const std::string& name) const noexcept {
    const uint32_t h = hashOf(name);
    return (h ^ (h >> 16)) & (buckets_.size() - 1);
}

void ComponentFactoryBase::resize(std::size_t buckets) {
    // Each new bucket draws from one old bucket only, so walking the old ones in
    // order keeps the relative order of entries that end up together.
    std::vector<std::vector<Entry>> old = std::exchange(buckets_, std::vector<std::vector<Entry>>(buckets));
    for (auto& bucket : old)
        for (auto& entry : bucket) buckets_[bucketOf(entry.name)].push_back(std::move(entry));
}

std::size_t ComponentFactoryBase::putName(const std::string& name, std::size_t newSlot) {
    std::size_t slot = newSlot;
    if (const auto existing = slotOf(name)) {
        slot = *existing;
    } else {
        // slotOf returns early on an empty table, so the first insertion is what creates the
        // buckets.
        if (buckets_.empty()) buckets_.resize(INITIAL_BUCKETS);
        buckets_[bucketOf(name)].push_back({name, slot});
        // With 16 buckets the limit is 12, so the 13th entry doubles them to 32.
        if (++size_ > buckets_.size() * 3 / 4) resize(buckets_.size() * 2);
    }
    // Also runs for a name already in the table, so adding it again brings back a name that had
    // been dropped from the order, at the end.
    if (!listHas(order_, name)) order_.push_back(name);
    return slot;
}

std::optional<std::size_t> ComponentFactoryBase::slotOf(const std::string& name) const {
    if (buckets_.empty()) return std::nullopt;
    for (const auto& entry : buckets_[bucketOf(name)])
        if (entry.name == name) return entry.slot;
    return std::nullopt;
}

std::vector<std::string> ComponentFactoryBase::names() const {
    std::vector<std::string> result;
    result.reserve(size_);
    for (const auto& bucket : buckets_)
        for (const auto& entry : bucket) result.push_back(entry.name);
    return result;
}

bool ComponentFactoryBase::isDisabled(const std::string& name) const {
    return manager_ && manager_->isDisabled(name);
}

bool ComponentFactoryBase::isUnlisted(const std::string& name) const {
    return listHas(unlisted_, name);
}

void ComponentFactoryBase::addUnlisted(const std::string& name) {
    std::scoped_lock guard(lock_);
    if (!isUnlisted(name)) unlisted_.push_back(name);
}

std::string ComponentFactoryBase::order(const std::vector<std::string>& names) {
    std::scoped_lock guard(lock_);
    // Collected aside, so that the throw below leaves the current order untouched.
    std::vector<std::string> held;
    for (const auto& name : names)
        if (contains(name)) held.push_back(name);
    if (held.empty()) throwNoAlgorithms();
    order_ = std::move(held);
    return order_.front();
}

void ComponentFactoryBase::removeAllBut(const std::string& names) {
    std::scoped_lock guard(lock_);
    std::vector<std::string> tokens;
    for (std::size_t start = 0; start <= names.size();) {
        // Without a further comma the token runs to the end of the text. For "a,,b" the tokens are
        // "a" and "b", as the empty middle piece fails the length test.
        const std::size_t comma = std::min(names.find(',', start), names.size());
        if (comma > start) tokens.push_back(names.substr(start, comma - start));
        start = comma + 1;
    }
    std::erase_if(order_, [&](const std::string& name) { return contains(name) && !listHas(tokens, name); });
}

std::string ComponentFactoryBase::createDelimitedList(const std::string& preferred,
                                                      const std::vector<std::string>& excludedNames) {
    std::scoped_lock guard(lock_);
    const auto found = std::find(order_.begin(), order_.end(), preferred);
    std::string result;
    // excludedNames is not consulted here: with order a, b, c, preferred b and exclusions a and b,
    // the result is "b,c".
    if (found != order_.end() && !isDisabled(preferred) && !isUnlisted(preferred)) result = preferred;
    for (auto it = order_.begin(); it != order_.end(); ++it) {
        // The position of the preferred name is skipped even when it was not written above, so a
        // disabled preference does not return here.
        if (it == found || isDisabled(*it) || isUnlisted(*it) || listHas(excludedNames, *it)) continue;
        if (!result.empty()) result += ',';
        result += *it;
    }
    return result;
}

std::vector<std::string> ComponentFactoryBase::toArray() const { return order_; }

// Removes every occurrence from the order; the table entry and its slot stay.
void ComponentFactoryBase::removeFromOrder(const std::string& name) {
    std::scoped_lock guard(lock_);
    std::erase(order_, name);
}

void ComponentFactoryBase::replaceOrder(std::vector<std::string> order) {
    std::scoped_lock guard(lock_);
    order_ = std::move(order);
}

void ComponentFactoryBase::throwNoAlgorithms() {
    throw SshException("No algorithms supported", SshException::BAD_API_USAGE);
}

void ComponentFactoryBase::throwNotSupported(const std::string& name) {
    throw SshException(name + " is not supported", SshException::UNSUPPORTED_ALGORITHM);
}

void ComponentFactoryBase::throwCreateFailed(std::exception_ptr cause) {
    // A null cause means create() returned nothing without throwing, so there is no message to
    // pass on.
    if (!cause) throw SshException("The factory made no component", SshException::INTERNAL_ERROR);
    throw SshException(cause); // the cause's message, INTERNAL_ERROR
}

} // namespace common::ssh::components
