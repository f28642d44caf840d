#pragma once
// The OpenSSL providers that the process's algorithms come from.
#include <initializer_list>

namespace common::util {

// Loads each named provider that is not available yet, in the order given,
// and keeps it loaded until the process ends. Asking whether "default" is
// available lets the library activate it by itself when nothing was loaded by
// hand. False when one of them cannot be loaded; the error queue is cleared.
// Safe from several threads at once.
bool ensureCryptoProviders(std::initializer_list<const char*> names) noexcept;

} // namespace common::util
