#pragma once
// cjose and jansson keep the JSON of private keys in blocks they free without
// wiping. These allocators remember each block's size, so that every block
// is wiped before it goes back to the heap, whoever frees it.
#include <cstddef>

namespace torvane::lib {

// Installs the allocators for cjose and for jansson, once per process. Must
// run before either library allocates anything: a block made by another
// allocator cannot be freed by these.
void installWipingJoseAllocators();

// Sees every block that the allocators free, before and after it is wiped,
// so a test can check that a private key's text leaves nothing behind. Null
// removes it.
using FreedBlockObserver = void (*)(const unsigned char* block, std::size_t size, bool wiped);
void setFreedBlockObserver(FreedBlockObserver observer) noexcept;

} // namespace torvane::lib
