#pragma once
// Makes the registry over OpenSSL, with the key and certificate types of this
// library, the process-wide ComponentManager. Static libraries drop objects that
// nothing references, so this is an explicit call, made by every entry point
// before the first ComponentManager::getInstance: SSH contexts, the key-file
// factories, the executable and the test mains. Idempotent and thread-safe;
// the registry itself is still built and self-tested on first use.
namespace common::publickey {

void installComponents();

} // namespace common::publickey
