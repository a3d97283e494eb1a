// The table of commands: every command has its help text, its line in the
// tool's help, its section in the man page, and asks for its help the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "display_ctl/cli/cli.h"

namespace display_ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The command names of the man page's COMMANDS section: the first word after
// each ".TP" (".B ports", ".BR mode " [N]""), or the quoted words of a
// subcommand (".BR "picture add" " NAME FILE"").
std::set<std::string> manPageCommands() {
    std::ifstream file{TESSALINE_DISPLAY_CTL_MAN_PAGE};
    EXPECT_TRUE(file) << TESSALINE_DISPLAY_CTL_MAN_PAGE;
    std::set<std::string> names;
    bool inCommands = false;
    bool afterTag = false;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with(".SH")) {
            inCommands = line == ".SH COMMANDS";
            continue;
        }
        if (!inCommands) continue;
        if (line == ".TP") {
            afterTag = true;
            continue;
        }
        if (afterTag) {
            std::istringstream words{line};
            std::string macro;
            std::string name;
            words >> macro >> std::ws;
            if (words.peek() == '"') {
                words.get();
                std::getline(words, name, '"');
            } else {
                words >> name;
            }
            if (macro == ".B" || macro == ".BR") names.insert(name);
        }
        afterTag = false;
    }
    return names;
}

// Every row of the table, with the words that name it ("mode", "picture add").
std::vector<std::pair<std::string, const CommandEntry*>> everyRow() {
    std::vector<std::pair<std::string, const CommandEntry*>> rows;
    for (const CommandEntry& entry : commandTable()) {
        rows.emplace_back(std::string(entry.name), &entry);
        if (entry.subcommands == nullptr) continue;
        for (const CommandEntry& part : entry.subcommands()) {
            rows.emplace_back(std::string(entry.name) + " " + std::string(part.name), &part);
        }
    }
    return rows;
}

TEST(CommandTable, EveryCommandHasItsHelpTextAndAManPageSection) {
    const std::set<std::string> manPage = manPageCommands();
    const std::string toolHelp = helpText("", "/d");
    std::set<std::string> names;
    for (const auto& [name, entry] : everyRow()) {
        names.insert(name);
        SCOPED_TRACE(name);
        const std::string help = entry->help("/d");
        EXPECT_THAT(help, StartsWith("Usage: display_ctl [--dir DIR] "));
        if (name != "help") {
            EXPECT_THAT(help, HasSubstr("Usage: display_ctl [--dir DIR] " + name));
            EXPECT_EQ(helpText(name, "/d"), help);
        }
        const bool isPart = name.find(' ') != std::string::npos;
        // A subcommand's line is in its command's help, a command's in the tool's.
        const std::string listing = isPart ? helpText(name.substr(0, name.find(' ')), "/d") : toolHelp;
        EXPECT_THAT(listing, HasSubstr("\n  " + std::string(entry->synopsis) + " "));
        EXPECT_THAT(listing, HasSubstr(std::string(entry->summary) + "\n"));
        // A command made of subcommands has its sections in theirs.
        if (entry->subcommands == nullptr) {
            EXPECT_TRUE(manPage.contains(name)) << "no section for '" << name << "' in "
                                                << TESSALINE_DISPLAY_CTL_MAN_PAGE;
        }
    }
    // And no section for a command that is gone.
    for (const std::string& section : manPage) {
        EXPECT_TRUE(names.contains(section)) << "the man page describes '" << section << "', which is no command";
    }
}

TEST(CommandTable, SubcommandsAreReadAfterTheirCommandsName) {
    struct Case {
        std::vector<std::string> args;
        std::string helpTopic;  // empty: a usage error
        std::string usage;      // the start of that error
    };
    const Case cases[] = {
        {{"picture", "add", "--help"}, "picture add", ""},
        {{"picture", "remove", "-h"}, "picture remove", ""},
        {{"picture", "--help"}, "picture", ""},
        {{"help", "picture", "play"}, "picture play", ""},
        {{"help", "picture", "nothing"}, "picture", ""},
        {{"picture"}, "", "display_ctl picture: needs a subcommand (see 'display_ctl picture --help')"},
        {{"picture", "paint"}, "", "display_ctl picture: no picture command 'paint'"},
        {{"picture", "show"}, "", "display_ctl picture show: needs one NAME, got 0 arguments (see 'display_ctl picture show --help')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto parsed = parseCommandLine(c.args);
        if (c.helpTopic.empty()) {
            ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
            EXPECT_THAT(std::get<UsageError>(parsed).message, StartsWith(c.usage));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Invocation>(parsed));
        const auto* help = std::get_if<HelpCommand>(&std::get<Invocation>(parsed).command);
        ASSERT_NE(help, nullptr);
        EXPECT_EQ(help->topic, c.helpTopic);
    }
}

TEST(CommandTable, EveryCommandAsksForItsHelpWithDashH) {
    for (const auto& [name, entry] : everyRow()) {
        if (name == "help") continue;  // `help --help` asks for a topic "--help"
        for (const std::string flag : {"--help", "-h"}) {
            std::istringstream words{name};
            std::vector<std::string> args{std::istream_iterator<std::string>(words), {}};
            args.push_back(flag);
            const auto parsed = parseCommandLine(args);
            ASSERT_TRUE(std::holds_alternative<Invocation>(parsed)) << name << " " << flag;
            const auto* help = std::get_if<HelpCommand>(&std::get<Invocation>(parsed).command);
            ASSERT_NE(help, nullptr) << name << " " << flag;
            EXPECT_EQ(help->topic, name);
        }
    }
}

}  // namespace
}  // namespace display_ctl
