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
    // glibc's own thresholds follow the blocks freed: after one large answer
    // an arena keeps up to twice its size at its top, which malloc_trim does
    // not give back outside the main arena, so megabytes stayed after every
    // burst of large calls. Fixed, an arena's top above 4 MiB goes back as
    // it is freed, and only blocks of 32 MiB or more are mapped on their own:
    // a low mapping threshold maps every large answer afresh and faults its
    // pages in, at a fifth of a tool download's rate.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
    common::publickey::installComponents(); // before anything asks for the algorithm registry
    mcp::ZentropeMcpApplication::main(argc, argv);
}
