#include "common/publickey/InstallComponents.hpp"
#include "mcp/ZentropeMcpApplication.hpp"

int main(int argc, char** argv) {
    common::publickey::installComponents(); // before anything asks for the algorithm registry
    mcp::ZentropeMcpApplication::main(argc, argv);
}
