#pragma once
// The client's KEXINIT and the name lists it carries.
#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::ssh {

class SshContext;

class TransportProtocolHelper {
public:
    // The names our key-exchange list ends with.
    static constexpr const char* EXT_INFO_CLIENT = "ext-info-c";
    static constexpr const char* STRICT_KEX_CLIENT = "kex-strict-c-v00@openssh.com";

    // The KEXINIT payload (RFC 4253 section 7.1): id 20, a cookie of 16 bytes
    // from the secure random source, the ten name lists, an empty language
    // list each way, first_kex_packet_follows 0 and the reserved uint32 0. The
    // key-exchange list ends with "ext-info-c" and "kex-strict-c-v00@openssh.com".
    static std::vector<uint8_t> generateKexInit(SshContext& context);
    // The same over lists localLists made.
    static std::vector<uint8_t> generateKexInit(SshContext& context, std::vector<std::string> lists);

    // The eight lists in KEXINIT order: key exchanges (without the two added
    // names), host keys, ciphers CS and SC, MACs CS and SC, compressions CS
    // and SC; each built under its table's lock.
    static std::vector<std::string> localLists(SshContext& context);
};

} // namespace orvanta::ssh
