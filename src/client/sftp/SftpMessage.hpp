#pragma once
// One received SFTP message: a reader over its bytes (type first, without the
// length) standing after the type and the request id, at the message's own fields.
#include "common/util/ByteArrayReader.hpp"
#include "common/util/UnsignedInteger32.hpp"

#include <cstdint>
#include <vector>

namespace client::sftp {

class SftpMessage : public common::util::ByteArrayReader {
public:
    // Reads the type and the request id: EOFException for fewer than five bytes.
    explicit SftpMessage(std::vector<uint8_t>&& bytes);
    SftpMessage(SftpMessage&&) noexcept = default;
    SftpMessage& operator=(SftpMessage&&) noexcept = default;

    int32_t getType() const noexcept { return type_; }
    const common::util::UnsignedInteger32& getRequestId() const noexcept { return requestId_; }

private:
    int32_t type_ = 0;
    common::util::UnsignedInteger32 requestId_;
};

} // namespace client::sftp
