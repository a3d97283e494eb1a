// `display_ctl picture ...`: the picture library (<state>/pictures/NAME.bmp)
// and the picture that plays (<state>/picture.bmp). Each subcommand is a row
// of the command table (commands.cpp) under the `picture` row.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <variant>

#include "display_ctl/cli/option_reader.h"
#include "display_ctl/pictures/shades.h"
#include "display_ctl/pictures/text_picture.h"

namespace display_ctl {

struct Environment;

// name and file have been checked for form only; whether the name is free and the file is an image
// is found out when the command runs.
struct PictureAdd {
    std::string name;
    std::string file;
    pictures::ConversionOptions conversion;
    bool force = false;  // replace a picture of that name
};
struct PictureText {
    std::string name;
    std::string text;
    pictures::TextOptions options;
    // Replace a picture of that name, as with add.
    bool force = false;
};
struct PictureList {
    bool json = false;
};
// The commands from here on hold the same single field but stay separate types, so that the type
// alone says which action a PictureCommand carries.
struct PictureShow {
    std::string name;
};
struct PicturePlay {
    std::string name;
};
struct PictureRemove {
    std::string name;
};

struct PictureRestore {
    std::string name;
};

struct PictureCommand {
    // Holds one action at a time. A default-constructed value holds the first alternative, a
    // PictureAdd with empty strings, so it is no sign that something was parsed.
    std::variant<PictureAdd, PictureText, PictureList, PictureShow, PicturePlay, PictureRemove, PictureRestore> action;
};

// The parsers apply the naming rule to NAME; the run functions do not call pictureNameProblem
// again, so a struct filled by hand needs that check first.
Parsed<PictureAdd> parsePictureAddArguments(std::span<const std::string> args);
Parsed<PictureText> parsePictureTextArguments(std::span<const std::string> args);
Parsed<PictureList> parsePictureListArguments(std::span<const std::string> args);
Parsed<PictureShow> parsePictureShowArguments(std::span<const std::string> args);
Parsed<PicturePlay> parsePicturePlayArguments(std::span<const std::string> args);
Parsed<PictureRemove> parsePictureRemoveArguments(std::span<const std::string> args);
Parsed<PictureRestore> parsePictureRestoreArguments(std::span<const std::string> args);

std::string pictureAddHelpText();
std::string pictureTextHelpText();
std::string pictureListHelpText();
std::string pictureShowHelpText();
std::string picturePlayHelpText();
std::string pictureRemoveHelpText();
std::string pictureRestoreHelpText();

// Each run function returns the process exit status and has by then written its message to env.
int runPictureAdd(const PictureAdd& command, const std::filesystem::path& stateDir, const Environment& env);
int runPictureText(const PictureText& command, const std::filesystem::path& stateDir, const Environment& env);
int runPictureList(const PictureList& command, const std::filesystem::path& stateDir, const Environment& env);
int runPictureShow(const PictureShow& command, const std::filesystem::path& stateDir, const Environment& env);
int runPicturePlay(const PicturePlay& command, const std::filesystem::path& stateDir, const Environment& env);
int runPictureRemove(const PictureRemove& command, const std::filesystem::path& stateDir, const Environment& env);
int runPictureRestore(const PictureRestore& command, const std::filesystem::path& stateDir, const Environment& env);

}  // namespace display_ctl
