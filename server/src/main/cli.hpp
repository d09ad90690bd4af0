// The command line: its definition, parsing into Args, and the parser's own
// output (help, version, usage errors), which never passes through the logger.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/args.hpp"

namespace CLI {
class App;
}

namespace velmora {

inline constexpr std::string_view COMMAND_NAME = "velmora-server";
inline constexpr std::string_view VERSION = "0.1.0-beta.5";

// The option values as the parser fills them, before they become Args.
struct CommandValues {
    std::string config = "server.toml";
    bool example_config = false;
    bool validate = false;
    std::string stealth;
    std::string control_addr = "127.0.0.1:3001";
};

// The command definition, its options bound to `values` (which must outlive it).
std::unique_ptr<CLI::App> build_command(CommandValues& values);

// What a parse comes to: Args to run with, or text to print and a status to exit with.
struct ParseOutcome {
    std::optional<Args> args;
    int status = 0;
    std::string out;  // for standard output (help, version)
    std::string err;  // for standard error (usage errors)
};

struct ParserColour {
    bool out = false;  // colour on standard output
    bool err = false;  // colour on standard error
};

// `arguments` includes the program path first.
ParseOutcome parse_command_line(const std::vector<std::string>& arguments, ParserColour colour = {});

// Whether the parser colours a stream: never with NO_COLOR set and not empty,
// always with CLICOLOR_FORCE set and not empty, never with CLICOLOR=0, else
// only on a terminal when TERM is set and not "dumb", or CLICOLOR or CI is set.
bool parser_colour_for(int fd);

// Parses the process arguments. Help and version end the process with status 0,
// a usage error with status 2, after printing; otherwise returns the Args.
Args parse_args(int argc, char** argv);

}  // namespace velmora
