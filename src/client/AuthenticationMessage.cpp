/*
 * Serializes the user authentication request into a byte buffer. The head is built in a local
 * vector and then put into the buffer in a single call.
 */
#include "client/AuthenticationMessage.hpp"

#include "common/logger/Log.hpp"
#include "common/util/ByteBuffer.hpp"

#include <utility>
#include <vector>

namespace client {
namespace {

// Writes the length as four bytes, high byte first, then the raw text: 300 characters give 00 00
// 01 2C before the text, and an empty string is four zero bytes.
void putString(std::vector<uint8_t>& out, const std::string& text) {
    const uint64_t n = text.size();
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
    out.insert(out.end(), text.begin(), text.end());
}

} // namespace

AuthenticationMessage::AuthenticationMessage(std::string username, std::string serviceName, std::string methodName)
    : username_(std::move(username)), serviceName_(std::move(serviceName)), methodName_(std::move(methodName)) {}

bool AuthenticationMessage::writeMessageIntoBuffer(common::util::ByteBuffer& buffer) {
    // The braces make a vector of one byte with the value 50; parentheses would make fifty zero
    // bytes.
    std::vector<uint8_t> head{SSH_MSG_USERAUTH_REQUEST};
    putString(head, username_);
    putString(head, serviceName_);
    putString(head, methodName_);
    buffer.put(head);
    return true;
}

void AuthenticationMessage::messageSent(uint64_t) {
    if (common::logger::Log::isDebugEnabled())
        common::logger::Log::info("SSH_MSG_USERAUTH_REQUEST sent method=" + methodName_ + " username=" + username_);
}

} // namespace client
