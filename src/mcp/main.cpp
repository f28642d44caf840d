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
    // glibc raises its mmap threshold to the largest block freed so far, and
    // the arenas' trim threshold with it: after one large answer every later
    // one is carved from an arena, whose pages then stay. Fixed, blocks of a
    // megabyte or more are mapped on their own and go back when freed.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    common::publickey::installComponents(); // before anything asks for the algorithm registry
    mcp::ZentropeMcpApplication::main(argc, argv);
}
