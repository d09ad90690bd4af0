// The command line, parsed with CLI11. CLI11's own exit codes and a few of
// its liberties (a flag taking "=true", a short option taking "=value" with
// the "=") are not what this program promises, so they are settled here
// around the parser.
#include "main/cli.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"
#include "velmora/text.hpp"

namespace velmora {
namespace {

constexpr const char* ABOUT = "Velmora server - TCP-native VPN server implementation";

// Bold and underline are two SGR sequences in a row; the one RESET after the text clears both, so
// styling never spills into what follows.
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view BOLD_UNDERLINE = "\x1b[1m\x1b[4m";
constexpr std::string_view RED_BOLD = "\x1b[1m\x1b[31m";
constexpr std::string_view RESET = "\x1b[0m";

// With colour off the text comes back untouched, so the same format strings give plain output.
std::string styled(std::string_view text, std::string_view style, bool colour) {
    if (!colour) return std::string(text);
    return fmt::format("{}{}{}", style, text, RESET);
}

// What users typed, made safe to print: their own terminal should not be
// steered by an argument's control characters.
std::string shown(std::string_view text) {
    std::string out;
    log::append_escaped(out, text);
    return out;
}

// The base name of the program path: "/usr/bin/velmora-server" gives "velmora-server"; no path at
// all, a path ending in '/', or a name that is not valid UTF-8 falls back to COMMAND_NAME.
std::string program_name(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return std::string(COMMAND_NAME);
    std::string_view path = arguments.front();
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (path.empty() || !is_valid_utf8(path)) return std::string(COMMAND_NAME);
    return std::string(path);
}

struct UsageError {
    std::string message;
};

// Only the fixed words and the program name are styled; the message goes in as given, so any user
// text in it must already have passed through shown.
std::string usage_error_text(const UsageError& error, const std::string& name, bool colour) {
    return fmt::format("{} {}\n\n{} {} [OPTIONS]\n\nFor more information, try '{}'.\n",
                       styled("error:", RED_BOLD, colour), error.message,
                       styled("Usage:", BOLD_UNDERLINE, colour), styled(name, BOLD, colour),
                       styled("--help", BOLD, colour));
}

// Headings of CLI11's help in bold and underlined when colour is on.
std::string help_text(const CLI::App& app, bool colour) {
    std::string help = app.help();
    if (!colour) return help;
    for (std::string_view heading : {"Usage:", "Options:"}) {
        std::string_view text = help;
        std::size_t at = 0;
        // Only an occurrence at the start of a line counts, so the heading's word inside an
        // option's description is passed over; with none, find yields npos and that heading stays
        // plain.
        while ((at = text.find(heading, at)) != std::string_view::npos) {
            if (at == 0 || text[at - 1] == '\n') break;
            at += heading.size();
        }
        if (at == std::string_view::npos) continue;
        help.replace(at, heading.size(), styled(heading, BOLD_UNDERLINE, true));
    }
    return help;
}

// For example "-c,--config <CONFIG>"; a flag has type size 0 and so gets no placeholder.
std::string option_label(const CLI::Option* option) {
    std::string label = option->get_name(false, true);
    if (!option->get_type_name().empty() && option->get_type_size() != 0)
        label += fmt::format(" <{}>", option->get_type_name());
    return label;
}

// The arguments after the program path, every value option written apart
// from its value ("--stealth=x", "-cx" and "-c=x" become "--stealth x",
// "-c x"), which also lets "--stealth=" give an empty value. Settled here
// rather than left to CLI11: it takes "--validate=true" for a flag, keeps the
// "=" of "-c=x" in the value, and takes a following option as a missing
// value ("--stealth --validate").
std::optional<UsageError> prepare_arguments(const CLI::App& app, const std::vector<std::string>& arguments,
                                            std::vector<std::string>& prepared) {
    // These must be the value options declared in build_command; one missing here would reach
    // CLI11 still joined to its value.
    static constexpr std::string_view VALUE_OPTIONS[] = {"-c", "--config", "--stealth", "--control-addr"};
    auto is_value_option = [](std::string_view name) {
        return std::find(std::begin(VALUE_OPTIONS), std::end(VALUE_OPTIONS), name) != std::end(VALUE_OPTIONS);
    };
    bool positional_only = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" and anything not starting with '-' pass on as they are, as does everything
        // after "--".
        if (positional_only || argument.size() < 2 || argument[0] != '-') {
            prepared.push_back(argument);
            continue;
        }
        if (argument == "--") {
            positional_only = true;
            prepared.push_back(argument);
            continue;
        }
        std::string name = argument;
        std::optional<std::string> value;
        // Split at the first '=': "--stealth=a=b" gives the value "a=b", and "--stealth=" gives an
        // empty one.
        if (argument.starts_with("--")) {
            if (auto equals = argument.find('='); equals != std::string::npos) {
                name = argument.substr(0, equals);
                value = argument.substr(equals + 1);
            }
        } else if (argument.starts_with("-c") && argument.size() > 2) {
            name = "-c";
            value = argument.substr(argument[2] == '=' ? 3 : 2);
        }
        if (name == "--example-config" || name == "--validate") {
            if (value)
                return UsageError{fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                              shown(*value), name)};
        } else if (is_value_option(name)) {
            if (!value) {
                // The next argument is taken as the value unless it starts with '-' and is longer
                // than one character, so a lone "-" is a value but "--stealth --validate" is an
                // error.
                bool next_is_value =
                    i + 1 < arguments.size() && !(arguments[i + 1].size() > 1 && arguments[i + 1][0] == '-');
                if (!next_is_value)
                    return UsageError{fmt::format("a value is required for '{}' but none was supplied",
                                                  option_label(app.get_option(name)))};
                value = arguments[++i];
            }
            // Name and value always go on as two arguments, so CLI11 never sees an '=' form of a
            // value option.
            prepared.push_back(name);
            prepared.push_back(std::move(*value));
            continue;
        }
        // Flags without a value, unknown options and other short forms reach CLI11 unchanged, and
        // CLI11 judges them.
        prepared.push_back(argument);
    }
    return std::nullopt;
}

// CLI11 lets a flag be given twice; no option here may be.
std::optional<UsageError> repeated_option(const CLI::App& app) {
    for (const CLI::Option* option : app.get_options()) {
        if (option->count() > 1)
            return UsageError{
                fmt::format("the argument '{}' cannot be used multiple times", option_label(option))};
    }
    return std::nullopt;
}

// An empty value counts as unset, so "NO_COLOR=" does not by itself turn colour off.
bool env_set_and_not_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

}  // namespace

std::unique_ptr<CLI::App> build_command(CommandValues& values) {
    auto app = std::make_unique<CLI::App>(ABOUT, std::string(COMMAND_NAME));
    app->set_help_flag();  // re-added after the options, so help lists it last
    // With Throw, a value option given more than once makes parse fail rather than keep one of its
    // values.
    app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app->get_formatter()->column_width(30);

    // option_text is what help shows beside the names, with the default written in by hand;
    // type_name is the placeholder option_label puts in error messages.
    app->add_option("-c,--config", values.config, "Configuration file path")
        ->option_text("<CONFIG> [default: server.toml]")
        ->type_name("CONFIG");
    app->add_flag("--example-config", values.example_config, "Generate example configuration");
    app->add_flag("--validate", values.validate, "Validate configuration and exit");
    // Bound to a plain string, so whether it was given is read from the option's count, since
    // "--stealth=" leaves it empty.
    app->add_option("--stealth", values.stealth,
                    "Stealth mode: Enable fake TLS wrapper + camouflage fallback (e.g., 127.0.0.1:8443)")
        ->option_text("<STEALTH>")
        ->type_name("STEALTH");
    app->add_option("--control-addr", values.control_addr,
                    "Control address (internal API for reloads/status)")
        ->option_text("<CONTROL_ADDR> [default: 127.0.0.1:3001]")
        ->type_name("CONTROL_ADDR");

    app->set_help_flag("-h,--help", "Print help");
    app->set_version_flag("-V,--version", fmt::format("{} {}", COMMAND_NAME, VERSION), "Print version");
    return app;
}

// Prints nothing and never exits: help and version come back in out with status 0, usage errors in
// err with status 2, and only a clean parse sets args.
ParseOutcome parse_command_line(const std::vector<std::string>& arguments, ParserColour colour) {
    const std::string name = program_name(arguments);
    ParseOutcome outcome;
    auto usage_error = [&](const UsageError& error) {
        outcome.status = 2;
        outcome.err = usage_error_text(error, name, colour.err);
        return outcome;
    };

    CommandValues values;
    auto app = build_command(values);
    // Help and usage lines show the name the program was run as, not COMMAND_NAME.
    app->name(name);

    std::vector<std::string> prepared;
    if (auto error = prepare_arguments(*app, arguments, prepared)) return usage_error(*error);
    // CLI11 takes its arguments last first.
    std::vector<std::string> reversed(prepared.rbegin(), prepared.rend());

    try {
        app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        outcome.out = help_text(*app, colour.out);
        return outcome;
    } catch (const CLI::CallForVersion& version) {
        outcome.out = fmt::format("{}\n", version.what());
        return outcome;
    } catch (const CLI::ParseError& error) {
        // A repetition is reported in preference to CLI11's own error; CLI11's text is escaped
        // because it may quote an argument.
        if (auto repeated = repeated_option(*app)) return usage_error(*repeated);
        return usage_error({shown(error.what())});
    }
    if (auto repeated = repeated_option(*app)) return usage_error(*repeated);

    const CLI::Option* stealth = app->get_option("--stealth");
    // Only a given --stealth is checked; the empty value from "--stealth=" is valid UTF-8 and
    // passes.
    if (stealth->count() > 0 && !is_valid_utf8(values.stealth))
        return usage_error({fmt::format("invalid value for '{}': invalid UTF-8", option_label(stealth))});

    auto control = parse_socket_address(values.control_addr);
    if (!control)
        return usage_error(
            {fmt::format("invalid value '{}' for '{}': invalid socket address syntax",
                         shown(values.control_addr), option_label(app->get_option("--control-addr")))});

    Args args;
    args.config = std::move(values.config);
    args.example_config = values.example_config;
    args.validate = values.validate;
    // Left unset when --stealth was absent, so the configuration's camouflage applies; a given
    // empty string stays set.
    if (stealth->count() > 0) args.stealth = std::move(values.stealth);
    args.control_ip = control->first;
    args.control_port = control->second;
    outcome.args = std::move(args);
    return outcome;
}

bool parser_colour_for(int fd) {
    if (env_set_and_not_empty("NO_COLOR")) return false;
    if (env_set_and_not_empty("CLICOLOR_FORCE")) return true;
    const char* clicolor = std::getenv("CLICOLOR");
    // Only exactly "0" turns colour off here, so a value such as "false" does not.
    if (clicolor != nullptr && std::string_view(clicolor) == "0") return false;
    // isatty gives 1 only for a terminal, so a pipe or file stays plain unless CLICOLOR_FORCE
    // decided first.
    if (::isatty(fd) != 1) return false;
    const char* term = std::getenv("TERM");
    return (term != nullptr && std::string_view(term) != "dumb") || clicolor != nullptr ||
           std::getenv("CI") != nullptr;
}

Args parse_args(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    ParseOutcome outcome =
        parse_command_line(arguments, ParserColour{.out = parser_colour_for(1), .err = parser_colour_for(2)});
    if (outcome.args) return std::move(*outcome.args);
    // Status 0 is help or version, written to standard output; any other status is a usage error
    // on standard error.
    std::FILE* stream = outcome.status == 0 ? stdout : stderr;
    const std::string& text = outcome.status == 0 ? outcome.out : outcome.err;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    std::exit(outcome.status);
}

}  // namespace velmora
