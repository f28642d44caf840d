#include "common/publickey/InstallComponents.hpp"
#include "mcp/ZentropeMcpApplication.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // glibc gives each busy thread an arena of its own, and each keeps the
    // large request and answer buffers its thread freed: with a few dozen HTTP
    // workers that is tens of MiB held for nothing. A few shared arenas bound it.
    ::mallopt(M_ARENA_MAX, 8);
    // The mmap threshold stays glibc's own, which follows the blocks freed:
    // fixed low, every large answer was mapped afresh and its pages faulted
    // in, a fifth of a tool download's rate.
#endif
    common::publickey::installComponents(); // before anything asks for the algorithm registry
    mcp::ZentropeMcpApplication::main(argc, argv);
}
