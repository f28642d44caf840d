// known_hosts text in memory: the line parser, the name matcher over the
// names it read, the decision for a fixed Ed25519 key and a host certificate
// of it, and the host-key order of KEXINIT. The input's first line is also
// taken as a wildcard pattern against the rest, so that the matcher meets
// long runs of "*" and "?".
#include "client/KnownHosts.hpp"
#include "common/publickey/SshPublicKeyFileFactory.hpp"
#include "common/ssh/components/SshPublicKey.hpp"
#include "common/util/Base64.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using common::ssh::components::SshPublicKey;

std::unique_ptr<SshPublicKey> keyOf(const char* base64) {
    return common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(
        common::util::Base64::decodeStrict(base64));
}

const SshPublicKey& hostKey() {
    static const auto* key =
        keyOf("AAAAC3NzaC1lZDI1NTE5AAAAIBoYnYZZe/NqHYZN2HImmAJO76skFzmQoXkNxAO3Og5+").release();
    return *key;
}

// A host certificate of that key for 127.0.0.1 (ssh-keygen -s -h), valid for ever.
const SshPublicKey& hostCertificate() {
    static const auto* key = keyOf("AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAIDarVOsfikrHqDXbsk6mgfOyAZl4TbrXz1ZUvmYzxzUKAAAAIBoYnYZZe/NqHYZN2HImmAJO76skFzmQoXkNxAO3Og5+AAAAAAAAAAAAAAACAAAAAWgAAAANAAAACTEyNy4wLjAuMQAAAAAAAAAA//////////8AAAAAAAAAAAAAAAAAAAAzAAAAC3NzaC1lZDI1NTE5AAAAILNYcBaMWVttXNQTBPTc3GJEvu5GZopu9XGhjBd9FMR/AAAAUwAAAAtzc2gtZWQyNTUxOQAAAEDXaHlzCSCKiB4kvUIOE/PvmiUQW4LtdDvN5gFxQ3g155GZBlkUPF2ZOWQjD43W63bmdsohvmN0AfiVnEvFb+cD").release();
    return *key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entries = client::KnownHosts::parse(text);
    const std::string names[] = {client::KnownHosts::hostName("127.0.0.1", 22),
                                 client::KnownHosts::hostName("127.0.0.1", 2222),
                                 client::KnownHosts::hostName("Host.Example", 22)};
    for (const auto& entry : entries)
        for (const auto& name : names) client::KnownHosts::matches(entry.patterns, name);

    const auto newline = text.find('\n');
    if (newline != std::string_view::npos)
        client::KnownHosts::wildcardMatch(text.substr(0, newline), text.substr(newline + 1));

    const client::KnownHosts hosts(client::KnownHosts::Policy::STRICT, "fuzz", std::move(entries));
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    for (int32_t port : {22, 2222}) {
        hosts.decide("127.0.0.1", port, hostKey(), now);
        hosts.decide("127.0.0.1", port, hostCertificate(), now);
        hosts.orderHostKeyAlgorithms("127.0.0.1", port,
                                     {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", "ecdsa-sha2-nistp256",
                                      "rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"});
    }
    return 0;
}
