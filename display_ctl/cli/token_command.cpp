/*
 * Replaces the console's token and says what to do next. parseTokenArguments accepts the single
 * action "new" and an optional file; runToken settles on the path, hands it to
 * console::replaceToken and reports either that function's error or the new file. A running
 * console is not told of the change, hence the advice to restart it.
 */
#include "display_ctl/cli/token_command.h"

#include <ostream>

#include "display_ctl/console/console_token.h"
#include "display_ctl/store/environment.h"
#include "state/state_entries.h"

namespace display_ctl {

namespace fs = std::filesystem;

Parsed<TokenCommand> parseTokenArguments(std::span<const std::string> args) {
    TokenCommand command;
    const OptionSpec options[] = {
        {"--token-file", "--token-file needs a value", [&](const std::string& value) -> OptionProblem {
             // An empty value has to stop here: an optional holding an empty path counts as set,
             // so runToken would no longer fall back to the state directory's file.
             if (value.empty()) return "--token-file needs a value";
             command.tokenFile = fs::path(value);
             return std::nullopt;
         }},
    };
    auto reading = readOptions(args, options);
    const auto* read = std::get_if<ArgumentsRead>(&reading);
    if (read == nullptr) return unread<TokenCommand>(std::move(reading));
    // No action, a wrong word and "new" with another word after it all get the same answer.
    if (read->values.size() != 1 || read->values.front() != "new") return "the one action is 'new'";
    return command;
}

std::string tokenHelpText(const fs::path& defaultStateDir) {
    return "Usage: display_ctl [--dir DIR] token new [--token-file FILE]\n"
           "\n"
           "Makes a fresh random console token (64 characters) and puts it in place of\n"
           "the old one at once: written to a new file (mode 0640) beside it, then\n"
           "renamed over it. A running console keeps the old token until restarted.\n"
           "  --token-file FILE  the token file (default console.token in the state\n"
           "                     directory, now " +
           state::consoleTokenPath(defaultStateDir).string() + ")\n";
}

int runToken(const TokenCommand& command, const fs::path& stateDir, const Environment& env) {
    const fs::path file = command.tokenFile.value_or(state::consoleTokenPath(stateDir));
    std::string error;
    if (!console::replaceToken(file, error)) {
        env.err << "display_ctl token: " << error << "\n";
        return kExitFailure;
    }
    // The message names the path and leaves the token itself out of the terminal.
    env.out << file.string() << ": a new token; restart the console (systemctl restart tessaline-console) "
               "and open the address it prints\n";
    return kExitSuccess;
}

}  // namespace display_ctl
