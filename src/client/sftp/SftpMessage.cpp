#include "client/sftp/SftpMessage.hpp"

namespace client::sftp {

SftpMessage::SftpMessage(std::vector<uint8_t>&& bytes) : ByteArrayReader(std::move(bytes)) {
    // read() gives -1 on an empty message; the id's read then fails for both.
    type_ = read();
    requestId_ = readUINT32();
}

} // namespace client::sftp
