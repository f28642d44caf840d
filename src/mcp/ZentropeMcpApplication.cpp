/*
 * Turns the command line into a running MCP server and its outcome into an exit code. The -D
 * settings are taken out first, then parse fills the object's fields, and call runs only when
 * parse returned no exit code. call reads those fields, so parse has to come before it; a field
 * whose option was not given keeps its default. A std::exception from either step is printed to
 * stderr and ends the process with 1.
 */
#include "mcp/ZentropeMcpApplication.hpp"

#include "common/util/ProcessSettings.hpp"
#include "common/util/ShutdownHooks.hpp"
#include "mcp/DestructivePolicy.hpp"
#include "mcp/McpRuntime.hpp"

#include <CLI/CLI.hpp>

#include <cxxabi.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

namespace mcp {
namespace {

constexpr const char* COMMAND = "zentrope-mcp";
constexpr const char* DESCRIPTION = "Zentrope Orvanta MCP server";

// Copies the value, because a later change of the environment may invalidate getenv's pointer. A
// variable set to nothing gives an empty string, not an absent value.
std::optional<std::string> environment(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

// The failure's type and text: all the trace that C++ keeps.
void printFailure(const std::exception& e, const char* prefix = "") {
    int status = 0;
    // The demangler allocates the name with malloc, hence the free below. On failure it returns
    // null, the raw type name is printed instead, and freeing null does nothing.
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::cerr << prefix << (status == 0 && name ? name : typeid(e).name()) << ": " << e.what() << std::endl;
    std::free(name);
}

} // namespace

std::vector<std::string> ZentropeMcpApplication::extractProcessSettings(const std::vector<std::string>& args) {
    std::vector<std::string> rest;
    for (const auto& arg : args) {
        const auto eq = arg.find('=');
        // The first "=" splits name from value, so "-Da=b=c" sets a to "b=c". A "-Dname" without
        // "=" stays in the list for the parser to judge.
        if (arg.rfind("-D", 0) == 0 && eq != std::string::npos) {
            common::util::ProcessSettings::set(arg.substr(2, eq - 2), arg.substr(eq + 1));
        } else {
            rest.push_back(arg);
        }
    }
    return rest;
}

// Written by hand and printed in place of the parser's generated help, so a changed option in
// parse needs the same change here.
std::string ZentropeMcpApplication::usage() {
    return std::string("Usage: ") + COMMAND +
           " [-hV] [--debug-requests] [--destructive-policy=<destructivePolicy>]\n"
           "                    [--endpoint=<endpoint>] [--host=<host>] [--mode=<mode>]\n"
           "                    [--port=<port>]\n" +
           DESCRIPTION +
           "\n"
           "      --mode=<mode>      Transport mode: stdio, http\n"
           "      --host=<host>      HTTP bind host (HTTP mode)\n"
           "      --port=<port>      HTTP bind port (HTTP mode)\n"
           "      --endpoint=<endpoint>\n"
           "                         MCP HTTP endpoint path\n"
           "      --destructive-policy=<destructivePolicy>\n"
           "                         Destructive operation policy: prompt|allow\n"
           "      --debug-requests   Log MCP tool requests to stderr\n"
           "  -h, --help             Show this help message and exit.\n"
           "  -V, --version          Print version information and exit.\n";
}

std::optional<int> ZentropeMcpApplication::parse(const std::vector<std::string>& args, std::ostream& out,
                                                 std::ostream& err) {
    CLI::App app{DESCRIPTION, COMMAND};
    app.set_help_flag("-h,--help", "Show this help message and exit.");
    bool version = false;
    std::string modeText = "stdio";
    // A repeated option is an error: "--port=1 --port=2" returns 2 instead of letting one of them
    // win.
    const auto once = CLI::MultiOptionPolicy::Throw;
    app.add_option("--mode", modeText, "Transport mode: stdio, http")
        ->check(CLI::IsMember({"stdio", "http"}))
        ->multi_option_policy(once);
    app.add_option("--host", host, "HTTP bind host (HTTP mode)")->multi_option_policy(once);
    app.add_option("--port", port, "HTTP bind port (HTTP mode)")->multi_option_policy(once);
    app.add_option("--endpoint", endpoint, "MCP HTTP endpoint path")->multi_option_policy(once);
    // The text is not checked here: call passes it to DestructivePolicy::fromCli, and an exception
    // from there ends the process with 1, not 2.
    app.add_option("--destructive-policy", destructivePolicy, "Destructive operation policy: prompt|allow")
        ->multi_option_policy(once);
    // With the override disabled, "--debug-requests=false" is a parse error instead of a value for
    // the flag.
    app.add_flag("--debug-requests", debugRequests, "Log MCP tool requests to stderr")
        ->multi_option_policy(once)
        ->disable_flag_override();
    app.add_flag("-V,--version", version, "Print version information and exit.")->multi_option_policy(once);

    std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a ParseError, so its handler must stand before the general one, or
        // --help would return 2.
        out << usage();
        out.flush();
        return 0;
    } catch (const CLI::ParseError& e) {
        err << e.what() << "\n" << usage();
        err.flush();
        return 2;
    }
    // Looked at only after the whole line has parsed, so --version beside an unknown option still
    // returns 2.
    if (version) return 0; // no version text is declared for the command
    mode = modeText == "http" ? ModeOption::http : ModeOption::stdio;
    return std::nullopt;
}

// " TRUE " and "On" count as true; an absent or empty value, "y" or "2" does not.
bool ZentropeMcpApplication::isTrue(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string text = *value;
    // Blanks and control characters are trimmed. The unsigned type keeps bytes above 127 from
    // comparing as negative and being trimmed too.
    const auto notSpace = [](unsigned char c) { return c > ' '; };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text == "1" || text == "true" || text == "yes" || text == "on";
}

int ZentropeMcpApplication::call() {
    const DestructivePolicy policy = DestructivePolicy::fromCli(destructivePolicy);
    const McpRuntime::Mode runtimeMode = mode == ModeOption::http ? McpRuntime::Mode::HTTP : McpRuntime::Mode::STDIO;
    // The variable can only add logging; it cannot switch off what the flag switched on.
    const bool logRequests = debugRequests || isTrue(environment("MCP_DEBUG_REQUESTS"));

    // Shared with the shutdown hook, which may still close it while the process ends.
    auto runtime = std::make_shared<McpRuntime>(policy, runtimeMode, host, port, endpoint, logRequests);
    // The hook is added only after start has returned, so if start throws, this handler alone
    // closes the runtime.
    try {
        runtime->start();
        // Before the engine's own hook: the clients still say goodbye to their servers.
        common::util::ShutdownHooks::add([runtime] { runtime->close(); }, common::util::ShutdownHooks::Stage::First);
        runtime->blockUntilStopped();
    } catch (const std::exception&) {
        try {
            runtime->close();
        } catch (const std::exception& suppressed) {
            // Printed, not thrown on, so that a failure of close does not replace the one that
            // brought us here.
            printFailure(suppressed, "Suppressed: ");
        }
        // The inner handler has ended by now, so this rethrows the first exception.
        throw;
    }
    // The hook holds the same runtime, so close must bear being called twice, even from two
    // threads at once.
    runtime->close();
    return 0;
}

void ZentropeMcpApplication::main(int argc, char** argv) {
    // Before any thread starts, so that only the signal thread sees INT, HUP and TERM.
    common::util::ShutdownHooks::installSignalHandler();
    ::signal(SIGPIPE, SIG_IGN); // a peer that went away is an error on the write, not the process's end

    // Leaves out the program's name; with argc 0 both ends of the range are equal and the list is
    // empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ZentropeMcpApplication app;
    int code = 1;
    try {
        const auto ended = app.parse(extractProcessSettings(args), std::cout, std::cerr);
        code = ended ? *ended : app.call();
    } catch (const std::exception& e) {
        printFailure(e);
        code = 1;
    }
    common::util::ShutdownHooks::exit(code);
}

} // namespace mcp
