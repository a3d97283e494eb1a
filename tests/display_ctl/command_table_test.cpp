// The table of commands: every command has its help text, its line in the
// tool's help, its section in the man page, and asks for its help the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <variant>

#include "display_ctl/cli.h"

namespace display_ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The command names of the man page's COMMANDS section: the first word after
// each ".TP" (".B ports", ".BR mode " [N]"").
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
            words >> macro >> name;
            if (macro == ".B" || macro == ".BR") names.insert(name);
        }
        afterTag = false;
    }
    return names;
}

TEST(CommandTable, EveryCommandHasItsHelpTextAndAManPageSection) {
    const std::set<std::string> manPage = manPageCommands();
    const std::string toolHelp = helpText("", "/d");
    std::set<std::string> names;
    for (const CommandEntry& entry : commandTable()) {
        const std::string name{entry.name};
        names.insert(name);
        SCOPED_TRACE(name);
        const std::string help = entry.help("/d");
        EXPECT_THAT(help, StartsWith("Usage: display_ctl [--dir DIR] "));
        if (name != "help") {
            EXPECT_THAT(help, HasSubstr("Usage: display_ctl [--dir DIR] " + name));
            EXPECT_EQ(helpText(name, "/d"), help);
        }
        EXPECT_THAT(toolHelp, HasSubstr("\n  " + std::string(entry.synopsis) + " "));
        EXPECT_THAT(toolHelp, HasSubstr(std::string(entry.summary) + "\n"));
        EXPECT_TRUE(manPage.contains(name)) << "no section for '" << name << "' in " << TESSALINE_DISPLAY_CTL_MAN_PAGE;
    }
    // And no section for a command that is gone.
    for (const std::string& section : manPage) {
        EXPECT_TRUE(names.contains(section)) << "the man page describes '" << section << "', which is no command";
    }
}

TEST(CommandTable, EveryCommandAsksForItsHelpWithDashH) {
    for (const CommandEntry& entry : commandTable()) {
        const std::string name{entry.name};
        if (name == "help") continue;  // `help --help` asks for a topic "--help"
        for (const std::string flag : {"--help", "-h"}) {
            const auto parsed = parseCommandLine({name, flag});
            ASSERT_TRUE(std::holds_alternative<Invocation>(parsed)) << name << " " << flag;
            const auto* help = std::get_if<HelpCommand>(&std::get<Invocation>(parsed).command);
            ASSERT_NE(help, nullptr) << name << " " << flag;
            EXPECT_EQ(help->topic, name);
        }
    }
}

}  // namespace
}  // namespace display_ctl
