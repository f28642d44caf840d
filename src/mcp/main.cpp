#include "mcp/ZentropeMcpApplication.hpp"

int main(int argc, char** argv) {
    mcp::ZentropeMcpApplication::main(argc, argv);
}
