/*
 * Works out at compile time the verdict for each of 256 message ids in each of 12 phases, so
 * judging a packet is one array lookup.
 */
#include "orvanta/ssh/AdmittedMessages.hpp"

namespace orvanta::ssh {
namespace {

constexpr unsigned DISCONNECT = 1;
constexpr unsigned NEWKEYS = 21;
constexpr unsigned FIRST_METHOD_ID = 30;
constexpr unsigned LAST_METHOD_ID = 49;

constexpr Admission admission(IncomingPhase phase, unsigned id) {
    using Method = IncomingPhase::Method;
    // Tested ahead of strict mode, so NEWKEYS is never merely dispatched; a second one finds
    // NEWKEYS_RECEIVED and is refused.
    if (id == NEWKEYS)
        return phase.exchangeRunning && phase.method == Method::REPLY_HANDLED ? Admission::NEWKEYS
                                                                              : Admission::REFUSE_NEWKEYS;
    if (!phase.strictFirstExchange || id == DISCONNECT) return Admission::DISPATCH;
    if (id >= FIRST_METHOD_ID && id <= LAST_METHOD_ID && phase.method == Method::AWAITING_REPLY)
        return Admission::METHOD_MESSAGE;
    return Admission::REFUSE_STRICT;
}

constexpr std::array<std::array<Admission, 256>, IncomingPhase::COUNT> build() {
    std::array<std::array<Admission, 256>, IncomingPhase::COUNT> table{};
    // Rows must match index(): row 7 decodes to strict, no exchange, REPLY_HANDLED, and encodes
    // back as 6 + 0 + 1.
    for (std::size_t row = 0; row < IncomingPhase::COUNT; ++row)
        for (unsigned id = 0; id < 256; ++id) table[row][id] = admission(IncomingPhase::at(row), id);
    return table;
}

} // namespace

constinit const std::array<AdmittedMessages::Row, IncomingPhase::COUNT> AdmittedMessages::TABLE = build();

bool AdmittedMessages::dependsOnMethod(IncomingPhase phase, uint8_t id) noexcept {
    // Tries all three methods on its own copy of the phase; NEWKEYS in a running exchange differs
    // at REPLY_HANDLED, giving true.
    phase.method = IncomingPhase::Method::AWAITING_REPLY;
    const Admission first = of(phase, id);
    phase.method = IncomingPhase::Method::REPLY_HANDLED;
    if (of(phase, id) != first) return true;
    phase.method = IncomingPhase::Method::NEWKEYS_RECEIVED;
    return of(phase, id) != first;
}

} // namespace orvanta::ssh
