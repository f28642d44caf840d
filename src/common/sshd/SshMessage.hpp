#pragma once
// One outgoing message of a transport: it writes its own id and payload, never
// the packet framing, and is told the packet's sequence number once its bytes
// have left for the socket.
#include <cstddef>
#include <cstdint>

namespace common::util { class ByteBuffer; }

namespace common::sshd {

class SshMessage {
public:
    virtual ~SshMessage() = default;

    // After the bytes were written to the socket; the number of the packet that
    // carried them (an unsigned 32-bit value).
    virtual void messageSent(uint64_t sequenceNumber) = 0;
    // Puts the id and payload at the buffer's position. The writer ignores the
    // answer; the transport's own messages answer true.
    virtual bool writeMessageIntoBuffer(common::util::ByteBuffer& buffer) = 0;
    // True when messageSent takes no lock but the message's own and calls no
    // one else: then whichever thread wrote the bytes may tell it at once.
    virtual bool hasLocalSentNotice() const { return false; }
    // The bytes the message holds or will write beyond a small fixed message:
    // payload, data and texts, the peer's included (0 for one of fixed size).
    // Every message must say it: the transport's queue bound counts it, asked
    // once as the message joins a queue, so a forgotten size cannot slip past.
    virtual std::size_t heldBytes() const = 0;
    // True for the answers the peer's own messages call for (request replies,
    // UNIMPLEMENTED, open answers): what a peer can make us queue at will.
    virtual bool answersPeer() const { return false; }
};

} // namespace common::sshd
