/*
 * Lets a test control and observe a selector loop from outside. The test shares one SelectorKnobs
 * with a KnobProvider, which wraps each real selector it opens in a KnobSelector; the wrapper
 * passes calls through and changes the behaviour of the loop's selects alone. Because the knobs
 * belong to no single selector, counts and clock carry on when the loop opens a new one.
 * RecordingKind receives the keys that are dispatched, and RecordingAttachment the registration,
 * key change and close notices.
 */
#pragma once
// A selector provider that counts the loop's selects and selector opens and
// can make selects come back at once (as a broken epoll does), advancing a
// test clock as if the wait had lasted; a kind and an attachment that record
// what the selector thread tells them.
#include "common/nio/SelectableChannel.hpp"
#include "common/nio/SelectionKey.hpp"
#include "common/nio/Selector.hpp"
#include "orvanta/nio/SelectionKeyAware.hpp"
#include "orvanta/nio/SelectorRegistrationListener.hpp"
#include "orvanta/nio/SelectorThread.hpp"
#include "orvanta/nio/SelectorThreadImpl.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace niotest {

struct SelectorKnobs {
    std::atomic<int> quickSelects{0};   // loop selects still to come back at once
    std::atomic<int64_t> advanceMs{0};  // added to the clock by each of them
    // The other loop selects add the time they really took, so only the
    // quick ones seem quick however long a busy machine holds the thread up.
    std::atomic<bool> otherSelectsTakeTheirTime{false};
    // Counts selects with the loop's timeout; other waits are left out.
    std::atomic<int> loopSelects{0};
    std::atomic<int> opens{0};
    std::atomic<int64_t> clock{0};
    orvanta::nio::ClockFunction clockFunction() {
        // Captures this, so the knobs must outlive whoever holds the function. The time stands
        // still unless a select or the test moves it.
        return [this] { return clock.load(); };
    }
};

class KnobSelector final : public common::nio::Selector {
public:
    KnobSelector(std::shared_ptr<common::nio::Selector> inner, std::shared_ptr<SelectorKnobs> knobs)
        : inner_(std::move(inner)), knobs_(std::move(knobs)) {}
    std::shared_ptr<common::nio::SelectionKey> registerChannel(std::shared_ptr<common::nio::SelectableChannel> channel,
                                                               int32_t ops,
                                                               std::shared_ptr<common::nio::Attachment> a) override {
        return inner_->registerChannel(std::move(channel), ops, std::move(a));
    }
    int32_t select(int64_t timeoutMs) override {
        // The timeout is how a loop select is recognised. If the loop waited for anything other
        // than 1000 ms, the knobs would have no effect and nothing would be counted.
        if (timeoutMs != 1000) return inner_->select(timeoutMs); // the rebuild's and the final waits
        knobs_->loopSelects++;
        int left = knobs_->quickSelects.load();
        // Takes one quick select without letting the counter fall below zero. A failed exchange
        // reloads left and tries again; left stays above zero just when this call took one.
        // Starting from 2, two calls come back at once and the third goes on below.
        while (left > 0 && !knobs_->quickSelects.compare_exchange_weak(left, left - 1)) {}
        if (left > 0) {
            // With advanceMs at 1000, three quick selects move the clock by 3000 though hardly any
            // real time passes. The select(0) that follows still picks up channels that are ready.
            knobs_->clock += knobs_->advanceMs.load();
            return inner_->select(0);
        }
        // Without the flag a normal select leaves the clock alone, however long it blocked.
        if (!knobs_->otherSelectsTakeTheirTime) return inner_->select(timeoutMs);
        const auto start = std::chrono::steady_clock::now();
        const int32_t selected = inner_->select(timeoutMs);
        knobs_->clock +=
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        return selected;
    }
    std::shared_ptr<common::nio::SelectionKey> takeSelectedKey() override { return inner_->takeSelectedKey(); }
    std::size_t selectedCount() const override { return inner_->selectedCount(); }
    std::vector<std::shared_ptr<common::nio::SelectionKey>> keys() const override { return inner_->keys(); }
    std::size_t keyCount() const override { return inner_->keyCount(); }
    void wakeup() override { inner_->wakeup(); }
    bool isOpen() const override { return inner_->isOpen(); }
    void close() override { inner_->close(); }

private:
    std::shared_ptr<common::nio::Selector> inner_;
    std::shared_ptr<SelectorKnobs> knobs_;
};

class KnobProvider final : public common::nio::SelectorProvider {
public:
    explicit KnobProvider(std::shared_ptr<SelectorKnobs> knobs) : knobs_(std::move(knobs)) {}
    std::shared_ptr<common::nio::Selector> openSelector() override {
        knobs_->opens++;
        // The real selector comes from the platform's provider, so channels and keys behave as
        // usual beneath the wrapper.
        return std::make_shared<KnobSelector>(common::nio::SelectorProvider::provider()->openSelector(), knobs_);
    }

private:
    std::shared_ptr<SelectorKnobs> knobs_;
};

// Counts dispatches; disarms each key it is given, as the transfer kind does.
class RecordingKind final : public orvanta::nio::SelectorThreadImpl {
public:
    explicit RecordingKind(std::string name = "TEST-SEL") : name_(std::move(name)) {}
    std::string getName() override { return name_; }
    void processSelectionKey(const std::shared_ptr<common::nio::SelectionKey>& key,
                             const std::shared_ptr<orvanta::nio::SelectorThread>&) override {
        // Counted and recorded before the throw, so a dispatch that fails is visible to the test
        // as well.
        dispatches++;
        {
            std::scoped_lock lock(mutex);
            keys.push_back(key);
        }
        // The exchange clears the flag as it reads it, so exactly one dispatch throws. That
        // dispatch does not reach the line below, and its key keeps its interest.
        if (throwOnce.exchange(false)) throw std::runtime_error("kind failed");
        if (disarm) key->interestOps(0);
    }
    std::atomic<int> dispatches{0};
    std::atomic<bool> throwOnce{false};
    // A plain bool without a lock: set it before the selector thread can dispatch. When false, a
    // key whose channel stays ready can be dispatched again and again.
    bool disarm = true;
    // Public because keys is too; hold it while reading keys from a test thread.
    std::mutex mutex;
    std::vector<std::shared_ptr<common::nio::SelectionKey>> keys;

private:
    std::string name_;
};

class RecordingAttachment : public orvanta::nio::SelectorRegistrationListener, public orvanta::nio::SelectionKeyAware {
public:
    void registrationCompleted(const std::shared_ptr<common::nio::SelectableChannel>&,
                               const std::shared_ptr<common::nio::SelectionKey>& key,
                               const std::shared_ptr<orvanta::nio::SelectorThread>& thread) override {
        {
            std::scoped_lock lock(mutex_);
            key_ = key;
            thread_ = thread;
        }
        // Raised after key and thread are stored, so a test that sees the count change finds both
        // set.
        completions++;
        // Runs outside the lock, so the hook may call key() or thread(), which take the same
        // mutex.
        if (onCompleted) onCompleted(thread);
    }
    void setSelectionKey(const std::shared_ptr<common::nio::SelectionKey>& key) override {
        std::scoped_lock lock(mutex_);
        key_ = key;
        // Kept apart from completions, so a test can tell a replaced key from a first
        // registration.
        rekeys++;
    }
    std::shared_ptr<common::nio::SelectionKey> key() {
        std::scoped_lock lock(mutex_);
        return key_;
    }
    std::shared_ptr<orvanta::nio::SelectorThread> thread() {
        std::scoped_lock lock(mutex_);
        return thread_;
    }
    void closeFromSelector() override {
        closes++;
        if (onClosed) onClosed();
    }
    std::atomic<int> completions{0};
    std::atomic<int> rekeys{0};
    std::atomic<int> closes{0};
    // Both hooks are optional and run on the thread that delivers the notice. They are not
    // guarded, so set them before the attachment is registered.
    std::function<void(const std::shared_ptr<orvanta::nio::SelectorThread>&)> onCompleted;
    std::function<void()> onClosed;

private:
    std::mutex mutex_;
    std::shared_ptr<common::nio::SelectionKey> key_;
    std::shared_ptr<orvanta::nio::SelectorThread> thread_;
};

} // namespace niotest
