#pragma once
// Which message ids the server may send in each phase of the transport: one
// table, read by the incoming dispatch for every packet. The rules behind it:
//   - strict key exchange, until the server's first NEWKEYS: DISCONNECT, and
//     ids 30 to 49 only while the negotiated method awaits its reply and only
//     those it consumes; every other id ends the connection unanswered;
//   - NEWKEYS only inside a running exchange whose method has handled the
//     server's reply, once; otherwise it ends the connection;
//   - everything else goes on to the transport's handlers, the client's hook,
//     the running method and the active service, in that order.
#include <array>
#include <cstddef>
#include <cstdint>

namespace orvanta::ssh {

enum class Admission : uint8_t {
    DISPATCH,       // handled as its id says
    METHOD_MESSAGE, // admitted when the running method consumes the id, else REFUSE_STRICT
    NEWKEYS,        // the server's NEWKEYS: the incoming keys are installed
    REFUSE_NEWKEYS, // DISCONNECT 2 "Unexpected SSH_MSG_NEWKEYS"
    REFUSE_STRICT,  // DISCONNECT 2 with the strict-mode refusal; nothing after it is decoded
};

// Where the transport stands as a packet arrives: a row of the table.
struct IncomingPhase {
    // The progress of the running method, or of the last one between exchanges.
    enum class Method : uint8_t { AWAITING_REPLY, REPLY_HANDLED, NEWKEYS_RECEIVED };
    static constexpr std::size_t COUNT = 12;

    bool strictFirstExchange = false; // strict mode, before the server's first NEWKEYS
    bool exchangeRunning = false;     // the key-exchange state
    Method method = Method::AWAITING_REPLY; // also with no method yet

    constexpr std::size_t index() const noexcept {
        return (strictFirstExchange ? 6 : 0) + (exchangeRunning ? 3 : 0) + static_cast<std::size_t>(method);
    }
    static constexpr IncomingPhase at(std::size_t index) noexcept {
        return {index >= 6, index % 6 >= 3, static_cast<Method>(index % 3)};
    }
};

class AdmittedMessages {
public:
    // id is the message's first byte, 0 to 255.
    static Admission of(IncomingPhase phase, uint8_t id) noexcept { return TABLE[phase.index()][id]; }
    // Whether the method's progress changes the verdict on id in the phase's
    // mode and state: only then does the dispatch ask the method.
    static bool dependsOnMethod(IncomingPhase phase, uint8_t id) noexcept;

private:
    using Row = std::array<Admission, 256>;
    static const std::array<Row, IncomingPhase::COUNT> TABLE;
};

} // namespace orvanta::ssh
