// The peer's messages of any id as the client's connection protocol reads
// them, once the user is authenticated, with channels open in three states
// (AuthenticatedClient): handed to the active service on this thread, as the
// transport's task hands them on, and what it posts written. The input is a
// series of messages, each one length byte and that many bytes. Channel work
// queued meanwhile is done before the next input.
#include "AuthenticatedClient.hpp"
#include "common/ssh/SshException.hpp"
#include "common/util/Errors.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Without the entropic schedule, as fuzz_transport_authenticated: its
// bookkeeping per feature took half the time.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return fuzz_support::startOnReusedConnections(argc, argv, {"-entropic=0"});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& client = fuzz_support::AuthenticatedClient::forInput(false);
    for (std::size_t at = 0; at < size && client.transport().isConnected();) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        const std::vector<uint8_t> message(data + at + 1, data + at + 1 + length);
        at += 1 + length;
        client.sending(message);
        try {
            client.serve(message);
        } catch (const common::util::IOException&) { // a refusal is a correct answer
        } catch (const common::util::IllegalStateException&) {
        } catch (const common::ssh::SshException&) {
        }
        client.write();
    }
    fuzz_support::AuthenticatedClient::afterInput(false);
    return 0;
}
