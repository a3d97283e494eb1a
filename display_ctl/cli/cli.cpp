/*
 * Reads a command line in two stages, then hands the result to the command table. The tool's own
 * options come first, up to the first plain word; that word picks a table entry, whose parser gets
 * the remaining arguments. Running offers the parsed command to the table's rows in turn until one
 * returns a status. Parsing problems travel as plain strings and become a UsageError only here,
 * where the command's name is known.
 */
#include "display_ctl/cli/cli.h"

#include <ostream>
#include <span>
#include <string_view>

#include "common/version_line.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// With command "mode" and problem "P" the message is "display_ctl mode: P (see 'display_ctl mode
// --help')"; an empty command names the tool alone.
UsageError usage(std::string_view command, const std::string& problem) {
    const std::string who = command.empty() ? "display_ctl" : "display_ctl " + std::string(command);
    return {who + ": " + problem + " (see '" + who + " --help')"};
}

}  // namespace

std::variant<Invocation, UsageError> parseCommandLine(const std::vector<std::string>& args) {
    // The empty help topic is the starting command, so a tool-level help request can return this
    // unchanged.
    Invocation invocation{std::nullopt, HelpCommand{}};
    bool version = false;
    const OptionSpec toolOptions[] = {
        {"--version", {}, [&](const std::string&) -> OptionProblem {
             version = true;
             return std::nullopt;
         }, true},
        {"--dir", "--dir needs a directory", [&](const std::string& value) -> OptionProblem {
             if (value.empty()) return "--dir needs a directory";
             invocation.stateDir = fs::path(value);
             return std::nullopt;
         }},
    };
    // The tool's options end at the command's name; any argument before it
    // that starts with '-' is one.
    auto reading = readOptions(args, toolOptions,
                               {.options = ReadingRules::Options::everyDash,
                                .doubleDashEndsOptions = false,
                                .stopAtFirstValue = true});
    if (const auto* problem = std::get_if<std::string>(&reading)) {
        return usage("", *problem);
    }
    if (std::holds_alternative<HelpAsked>(reading)) {
        return invocation;
    }
    // Must come before the check for a missing command, since "--version" alone leaves no command
    // name.
    if (version) {
        invocation.command = VersionCommand{};
        return invocation;
    }
    // An index into args: for "--dir /x mode 3" it is 2, and the command's own arguments start at
    // 3.
    const std::size_t at = std::get<ArgumentsRead>(reading).next;
    if (at == args.size()) {
        return usage("", "no command given");
    }
    std::string name = args[at];
    const CommandEntry* entry = findCommand(name);
    if (entry == nullptr) {
        return usage("", "unknown command '" + name + "'");
    }
    std::size_t first = at + 1;
    // A subcommand ("picture add") reads the arguments after its own name.
    if (first < args.size()) {
        // A word that matches no subcommand is not consumed; it stays the first argument of the
        // parent command.
        if (const CommandEntry* part = findSubcommand(*entry, args[first])) {
            entry = part;
            name += " " + args[first];
            ++first;
        }
    }
    // With no arguments left, first equals args.size() and the span is empty.
    auto parsed = entry->parse(std::span(args).subspan(first));
    if (const auto* problem = std::get_if<std::string>(&parsed)) {
        return usage(name, *problem);
    }
    if (std::holds_alternative<HelpAsked>(parsed)) {
        invocation.command = HelpCommand{name};
        return invocation;
    }
    invocation.command = std::get<Command>(std::move(parsed));
    return invocation;
}

int runDisplayCtl(const std::vector<std::string>& args, const Environment& env) {
    auto parsed = parseCommandLine(args);
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        env.err << error->message << "\n";
        return kExitUsage;
    }
    const auto& invocation = std::get<Invocation>(parsed);
    if (std::holds_alternative<VersionCommand>(invocation.command)) {
        env.out << common::versionLine("display_ctl");
        return kExitSuccess;
    }
    const fs::path stateDir = invocation.stateDir.value_or(env.defaultStateDir);
    for (const CommandEntry& entry : commandTable()) {
        // An empty result means the row did not handle this command, so the search goes on.
        if (const auto status = entry.run(invocation.command, stateDir, env)) return *status;
    }
    return kExitFailure;  // not reached: every command has its row
}

}  // namespace display_ctl
