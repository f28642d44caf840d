#pragma once
// The command "zentrope-mcp": settings, options, start-up, wait and exit.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace mcp {

class ZentropeMcpApplication {
public:
    enum class ModeOption : int32_t { stdio = 0, http = 1 };

    // Fields in the order the options are declared; filled by the parser.
    ModeOption mode = ModeOption::stdio;
    std::string host = "0.0.0.0";
    int32_t port = 7693;
    std::string endpoint = "/mcp";
    std::string destructivePolicy = "prompt";
    bool debugRequests = false;

    // Parses, runs and ends the process with the exit code.
    [[noreturn]] static void main(int argc, char** argv);

    // Takes every "-Dname=value" argument out of the list, wherever it stands,
    // and sets the process setting; the later of two equal names wins.
    static std::vector<std::string> extractProcessSettings(const std::vector<std::string>& args);

    // Fills the fields from the options. Returns the exit code when the command
    // line alone ends the run (help, version: 0; invalid input: 2), else nothing.
    std::optional<int> parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

    // Start-up, wait and stop; the exit code when the wait ends normally.
    int call();

    static bool isTrue(const std::optional<std::string>& value);
    static std::string usage();
};

} // namespace mcp
