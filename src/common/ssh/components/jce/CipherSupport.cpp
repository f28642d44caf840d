/*
 * Turns OpenSSL failures into IOExceptions and reads process settings as switches. A failed
 * transform is classified by the newest entry in OpenSSL's error queue: a recognised kind gets a
 * message naming the mode, with the library's text nested as cause, and other errors carry that
 * text alone. Call the error functions before further OpenSSL calls on the thread disturb the
 * queue.
 */
#include "common/ssh/components/jce/CipherSupport.hpp"

#include "common/util/Errors.hpp"
#include "common/util/OpenSslHandles.hpp"
#include "common/util/ProcessSettings.hpp"

#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/proverr.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace common::ssh::components::jce::cipher_support {

using common::util::IOException;
using common::util::LAST_LIBRARY_TEXT;
using common::util::takeOpenSslError;

// The library's error becomes the cause of ours.
[[noreturn]] void throwWithLibraryCause(const std::string& message) {
    const std::string library = takeOpenSslError(LAST_LIBRARY_TEXT);
    // Thrown only to be caught at once: throw_with_nested attaches the exception being handled, so
    // outside this handler there would be no cause.
    try {
        throw IOException(library);
    } catch (const IOException&) {
        std::throw_with_nested(IOException(message));
    }
}

// A refusal of the update or final step, named by its kind.
[[noreturn]] void throwTransformFailure(const char* mode) {
    // Peeking leaves the entry queued for takeOpenSslError to read afterwards.
    const unsigned long code = ERR_peek_last_error();
    const int lib = ERR_GET_LIB(code);
    const int reason = ERR_GET_REASON(code);
    // Reason numbers are distinct only within one library, so each is checked together with its
    // library.
    if ((lib == ERR_LIB_PROV && reason == PROV_R_WRONG_FINAL_BLOCK_LENGTH)
        || (lib == ERR_LIB_EVP
            && (reason == EVP_R_DATA_NOT_MULTIPLE_OF_BLOCK_LENGTH || reason == EVP_R_WRONG_FINAL_BLOCK_LENGTH)))
        throwWithLibraryCause(std::string("Illegal block size in ") + mode + " cipher transform");
    if ((lib == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT) || (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT))
        throwWithLibraryCause(std::string("Bad padding in ") + mode + " cipher transform");
    if (lib == ERR_LIB_PROV && reason == PROV_R_OUTPUT_BUFFER_TOO_SMALL)
        throwWithLibraryCause(std::string("Short buffer in ") + mode + " cipher transform");
    throw IOException(takeOpenSslError(LAST_LIBRARY_TEXT));
}

bool readSwitch(const char* name) { return common::util::ProcessSettings::isTrue(name); }

bool readSwitchOnce(std::atomic<int>& state, const char* name) {
    int value = state.load(std::memory_order_acquire);
    // Once 0 or 1 is stored, later changes to the setting go unseen through this state.
    if (value < 0) {
        value = readSwitch(name) ? 1 : 0;
        state.store(value, std::memory_order_release);
    }
    return value == 1;
}

} // namespace common::ssh::components::jce::cipher_support
