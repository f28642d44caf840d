/*
 * Formats an entry's numbers as signed decimals, with null standing for an absent who.
 */
#include "common/sftp/ACL.hpp"

namespace common::sftp {

std::string ACL::toString() const {
    return "ACL [type=" + std::to_string(type_) + ", flags=" + std::to_string(flags_) + ", mask=" +
           std::to_string(mask_) + ", who=" + who_.value_or("null") + "]";
}

} // namespace common::sftp
