/*
 * Turns the arguments of each picture subcommand into a command struct and carries that struct out
 * against the picture library in the state directory. A parse function gives its option table to
 * readOptions and returns either the filled struct or the reason there is none; the matching run
 * function then works through the library and conversion calls, reports success on env.out and
 * refusals on env.err, and returns the exit status. Adding an image and drawing a text differ only
 * in how they get their pixels: both ask first whether the name is taken, then build the picture,
 * then end in the same save helper. No state is kept here between calls.
 */
#include "display_ctl/cli/picture_command.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <ostream>
#include <vector>

#include "common/bmp_reader.h"
#include "display_ctl/store/environment.h"
#include "display_ctl/store/numbers.h"
#include "display_ctl/store/picture_files.h"
#include "display_ctl/store/picture_library.h"
#include "display_ctl/pictures/bitmap_file.h"
#include "display_ctl/pictures/convert.h"
#include "platform/entry_reading.h"
#include "state/state_entries.h"

namespace display_ctl {

namespace fs = std::filesystem;

namespace {

// An image named on the command line: a link to it is followed, and nothing
// beyond the conversion's bound is read.
constexpr platform::EntryRule kImageSourceRule{pictures::kMaxFileBytes, true};

// Returns the failure status itself, so that a caller reports and leaves in one return statement.
// For command "show" and line "x" the user reads "display_ctl picture show: x".
int fail(const Environment& env, std::string_view command, const std::string& line) {
    env.err << "display_ctl picture " << command << ": " << line << "\n";
    return kExitFailure;
}

// A view of the string's own storage, not a copy: the string must stay alive and unchanged for as
// long as the span is used.
std::span<const std::uint8_t> asBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whole mebibytes, the remainder dropped: 33554432 bytes give "32 MiB", but 1048575 bytes give "0
// MiB". It suits round limits, not the size of an arbitrary file.
std::string mebibytes(std::size_t bytes) { return std::to_string(bytes / (1024U * 1024U)) + " MiB"; }

// The rows as the image player shows them: '#' lit, '.' dark, 24 columns.
std::string drawnRows(const common::BitmapPicture& picture) {
    std::string text;
    // Each row takes its columns and one line feed, so 10 rows of 24 columns reserve 250 bytes and
    // the appends below need no regrowth. The cast makes the product a std::size_t instead of an
    // int.
    text.reserve(static_cast<std::size_t>(picture.rowCount) * (pictures::kColumns + 1));
    for (int row = 0; row < picture.rowCount; ++row) {
        // isLit decides what counts as lit, so this drawing needs no knowledge of palette or bit
        // order.
        for (int column = 0; column < pictures::kColumns; ++column) text += picture.isLit(row, column) ? '#' : '.';
        text += '\n';
    }
    return text;
}

// Shared end of add and text. The subcommand's name is passed along only for the error lines; the
// library call gets the name, the encoded bytes and the force flag.
int savePicture(const Environment& env, std::string_view command, const fs::path& stateDir, const std::string& name,
                const pictures::Picture& picture, bool force) {
    const std::vector<std::uint8_t> bytes = pictures::bitmapFileBytes(picture);
    // The force flag goes down to the save as well, although both callers have asked takenNameLine
    // before: another process may take the name while the image is being converted, and this later
    // answer is the one that counts.
    const SaveResult saved = saveLibraryPicture(stateDir, name, bytes, force);
    const fs::path path = state::libraryPicturePath(stateDir, name);
    // There is no default branch, so a compiler can warn when an outcome is added and not handled
    // here. A failed save leaves the switch and shares the return at the end, which also gives the
    // function a value on each path.
    switch (saved.outcome) {
    case SaveOutcome::saved:
        env.out << "picture " << name << " saved (" << picture.rowCount() << " rows): " << path.string() << "\n";
        return kExitSuccess;
    case SaveOutcome::exists:
        return fail(env, command, path.string() + ": a picture of that name exists; --force replaces it");
    case SaveOutcome::failed:
        break;
    }
    return fail(env, command, saved.error);
}

// Options and values of a subcommand that takes only NAME.
template <typename Command>
Parsed<Command> parseNameOnly(std::span<const std::string> args) {
    // The empty option table means that such a subcommand defines no option of its own; what is
    // left to judge here is the list of plain values.
    auto reading = readOptions(args, {});
    auto* read = std::get_if<ArgumentsRead>(&reading);
    // A null pointer means that the reader ended with something other than arguments, and unread
    // passes that on as this command's result. The pointer looks into reading, so reading may be
    // moved from only on this path, where nothing uses the pointer afterwards.
    if (read == nullptr) return unread<Command>(std::move(reading));
    // The count must be checked before front() is called, which is undefined on an empty vector.
    // With no argument the user reads "needs one NAME, got 0 arguments".
    if (read->values.size() != 1) return "needs one NAME, got " + std::to_string(read->values.size()) + " arguments";
    if (auto problem = pictureNameProblem(read->values.front())) return *problem;
    // Aggregate initialisation: the name must stay the first member of each command struct used
    // with this template.
    return Command{read->values.front()};
}

// The callback keeps a reference to the caller's flag, so the command struct must outlive the
// option table and must not be copied or moved out before the options have been read.
OptionSpec forceOption(bool& force) {
    return {"--force", {}, [&force](const std::string&) -> OptionProblem {
                force = true;
                return std::nullopt;
            }};
}

}  // namespace

// ---- add --------------------------------------------------------------------

Parsed<PictureAdd> parsePictureAddArguments(std::span<const std::string> args) {
    PictureAdd command;
    // Remembers that the option was given, which the stored number cannot tell: "--threshold 128
    // --dither" has to be refused even though 128 is the default.
    bool threshold = false;
    // The callbacks write straight into command and threshold by reference. The table is therefore
    // good only inside this function, while both are alive.
    const OptionSpec options[] = {
        {"--threshold", "--threshold needs a value from 0 to 255", [&](const std::string& value) -> OptionProblem {
             std::string problem;
             // Both ends of the range are allowed. On a refusal problem holds the reason, which is
             // appended to the quoted value, so that the line for 300 starts with "--threshold
             // '300' ".
             const auto number = parseIntegerIn(value, 0, 255, problem);
             if (!number) return "--threshold '" + value + "' " + problem;
             command.conversion.threshold = *number;
             threshold = true;
             return std::nullopt;
         }},
        {"--dither", {}, [&](const std::string&) -> OptionProblem {
             command.conversion.dither = true;
             return std::nullopt;
         }},
        {"--invert", {}, [&](const std::string&) -> OptionProblem {
             command.conversion.invert = true;
             return std::nullopt;
         }},
        forceOption(command.force),
    };
    auto reading = readOptions(args, options);
    auto* read = std::get_if<ArgumentsRead>(&reading);
    if (read == nullptr) return unread<PictureAdd>(std::move(reading));
    // Checked only after all options have been read, so the two exclude each other in whichever
    // order they are given.
    if (threshold && command.conversion.dither) return std::string("--threshold and --dither exclude each other");
    // Guards the two index accesses below; an option's own value is not counted among these
    // values.
    if (read->values.size() != 2) {
        return "needs NAME and FILE, got " + std::to_string(read->values.size()) + " arguments";
    }
    command.name = read->values[0];
    command.file = read->values[1];
    if (auto problem = pictureNameProblem(command.name)) return *problem;
    // An empty FILE, as a shell passes for an unset quoted variable, is refused here, before
    // anything tries to open it.
    if (command.file.empty()) return std::string("FILE is empty");
    return command;
}

// The size limit and the column count are written out in this text, so a change of
// pictures::kMaxFileBytes or pictures::kColumns calls for a change here too.
std::string pictureAddHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] picture add NAME FILE [--threshold N | --dither] [--invert] [--force]

Converts the image FILE (PNG, JPEG, GIF with its animation, WebP or BMP, at
most 32 MiB) into a picture for the display and saves it in the library as
pictures/NAME.bmp in the state directory. The image is scaled to 24 columns,
keeping its shape; a pixel is lit where the image is dark.
NAME is 1 to 64 letters, digits, '.', '_' or '-', not starting with '.'.

  --threshold N  lit where the brightness (0..255) is below N (default 128)
  --dither       spread the shades by error diffusion instead of a threshold
  --invert       light the bright parts instead of the dark ones
  --force        replace a picture of the same name

The file is written in full and then renamed into place, with mode 0664.
A refused image changes nothing. 'display_ctl picture play NAME' plays it.
)HELP";
}

int runPictureAdd(const PictureAdd& command, const fs::path& stateDir, const Environment& env) {
    // Asked before the image is read, so that a taken name is reported without the cost of a
    // conversion. The force flag is passed in because it decides whether an existing picture
    // matters.
    if (auto taken = takenNameLine(stateDir, command.name, command.force)) return fail(env, "add", *taken);
    const platform::EntryReading source = platform::readEntry(command.file, kImageSourceRule);
    // Each state other than ok returns from the switch, so the code below can rely on source.bytes
    // being the whole file.
    switch (source.state) {
    case platform::EntryState::ok:
        break;
    case platform::EntryState::missing:
        return fail(env, "add", command.file + ": no such file");
    case platform::EntryState::tooBig:
        return fail(env, "add", command.file + ": larger than " + mebibytes(pictures::kMaxFileBytes));
    // For these two states the reader's own reason is printed as it is; the states above get a
    // line composed here, beginning with the file's name.
    case platform::EntryState::notRegular:
    case platform::EntryState::cannotOpen:
        return fail(env, "add", source.reason);
    }
    // The converter reads through a view into source.bytes, so source has to live until this call
    // has returned.
    const pictures::PictureResult result = pictures::convertImage(asBytes(source.bytes), command.conversion);
    if (const auto* refusal = std::get_if<pictures::Refusal>(&result)) {
        return fail(env, "add", pictures::refusalLine(command.file, *refusal));
    }
    // std::get throws when the variant holds another alternative; the refusal has already returned
    // above. Nothing has been saved up to this point, so a refused image leaves the library as it
    // was.
    return savePicture(env, "add", stateDir, command.name, std::get<pictures::Picture>(result), command.force);
}

// ---- text -------------------------------------------------------------------

Parsed<PictureText> parsePictureTextArguments(std::span<const std::string> args) {
    PictureText command;
    const OptionSpec options[] = {
        {"--font", "--font needs a font file", [&](const std::string& value) -> OptionProblem {
             // The text in the table serves for a missing value; this line covers a value that is
             // there but empty, with the same wording.
             if (value.empty()) return "--font needs a font file";
             command.options.fontPath = value;
             return std::nullopt;
         }},
        {"--size", "--size needs a number of pixels", [&](const std::string& value) -> OptionProblem {
             std::string problem;
             // The bounds come from the text renderer's constants, and both are allowed. The help
             // text repeats them as numbers, so the two have to change together.
             const auto pixels =
                 parseIntegerIn(value, pictures::kMinTextPixels, pictures::kMaxTextPixels, problem);
             if (!pixels) return "--size '" + value + "' " + problem;
             command.options.pixelSize = *pixels;
             return std::nullopt;
         }},
        forceOption(command.force),
    };
    auto reading = readOptions(args, options);
    auto* read = std::get_if<ArgumentsRead>(&reading);
    if (read == nullptr) return unread<PictureText>(std::move(reading));
    if (read->values.size() != 2) {
        return "needs NAME and TEXT, got " + std::to_string(read->values.size()) + " arguments";
    }
    command.name = read->values[0];
    // TEXT is taken as it comes, even when empty; only NAME is judged here, and a refusal of the
    // text itself comes from renderText at run time.
    command.text = read->values[1];
    if (auto problem = pictureNameProblem(command.name)) return *problem;
    return command;
}

std::string pictureTextHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] picture text NAME TEXT [--font FILE] [--size PIXELS] [--force]

Draws TEXT as a picture for the display and saves it in the library as
pictures/NAME.bmp in the state directory: the glyphs lit, lines wrapped at
spaces to 24 columns (a longer word is broken), a new line at each line feed,
lines from top to bottom.

  --font FILE     the font (default DejaVu Sans Bold,
                  /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf)
  --size PIXELS   the font's size in pixels, 4 to 256 (default 16)
  --force         replace a picture of the same name
)HELP";
}

int runPictureText(const PictureText& command, const fs::path& stateDir, const Environment& env) {
    if (auto taken = takenNameLine(stateDir, command.name, command.force)) return fail(env, "text", *taken);
    const pictures::PictureResult result = pictures::renderText(command.text, command.options);
    if (const auto* refusal = std::get_if<pictures::Refusal>(&result)) {
        // There is no input file to name in the refusal, so the line names the picture the text
        // was meant for.
        return fail(env, "text", pictures::refusalLine("text for picture " + command.name, *refusal));
    }
    return savePicture(env, "text", stateDir, command.name, std::get<pictures::Picture>(result), command.force);
}

// ---- list -------------------------------------------------------------------

Parsed<PictureList> parsePictureListArguments(std::span<const std::string> args) {
    PictureList command;
    const OptionSpec options[] = {{"--json", {}, [&](const std::string&) -> OptionProblem {
                                       command.json = true;
                                       return std::nullopt;
                                   }}};
    // takesValues = false leaves the refusal of stray values to the reader, which is why no count
    // is checked here.
    auto reading = readOptions(args, options, {.takesValues = false});
    if (std::holds_alternative<ArgumentsRead>(reading)) return command;
    return unread<PictureList>(std::move(reading));
}

std::string pictureListHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] picture list [--json]

Lists the pictures of the library (pictures/ in the state directory) by name,
with their rows, and marks the one that plays (picture.bmp is that file, or
holds the same bytes). An entry that is no picture the image player plays is
named on standard error and left out.

  --json  {"pictures": [{"name": ..., "rows": ..., "playing": ...}]}
)HELP";
}

int runPictureList(const PictureList& command, const fs::path& stateDir, const Environment& env) {
    const LibraryListing listing = listLibrary(stateDir);
    // Skipped entries are reported even when the listing then fails, and they go to env.err so
    // that the output stays parseable with --json. They do not change the exit status.
    for (const std::string& problem : listing.skipped) env.err << "display_ctl picture list: " << problem << "\n";
    if (!listing.error.empty()) return fail(env, "list", listing.error);
    if (command.json) {
        // Made an array explicitly: a default-constructed json value is null, and an empty library
        // has to print {"pictures":[]}.
        nlohmann::json list = nlohmann::json::array();
        for (const LibraryEntry& entry : listing.entries) {
            list.push_back({{"name", entry.name}, {"rows", entry.rows}, {"playing", entry.playing}});
        }
        // Printed on one line, with non-ASCII characters left unescaped. The replace handler puts
        // U+FFFD in place of bytes that are not valid UTF-8, where the default handler would
        // throw.
        env.out << nlohmann::json{{"pictures", list}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                << "\n";
        return kExitSuccess;
    }
    // Only the plain form reaches this line: it says that the library is empty instead of printing
    // nothing, and that counts as success.
    if (listing.entries.empty()) {
        env.out << "no pictures in " << state::pictureLibraryPath(stateDir).string() << "\n";
        return kExitSuccess;
    }
    for (const LibraryEntry& entry : listing.entries) {
        const int rows = entry.rows;
        env.out << entry.name << "  " << rows << (rows == 1 ? " row" : " rows")
                << (entry.playing ? "  (playing)" : "") << "\n";
    }
    return kExitSuccess;
}

// ---- show, play, remove -------------------------------------------------------

Parsed<PictureShow> parsePictureShowArguments(std::span<const std::string> args) {
    return parseNameOnly<PictureShow>(args);
}
Parsed<PicturePlay> parsePicturePlayArguments(std::span<const std::string> args) {
    return parseNameOnly<PicturePlay>(args);
}
Parsed<PictureRemove> parsePictureRemoveArguments(std::span<const std::string> args) {
    return parseNameOnly<PictureRemove>(args);
}
Parsed<PictureRestore> parsePictureRestoreArguments(std::span<const std::string> args) {
    return parseNameOnly<PictureRestore>(args);
}

std::string pictureShowHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] picture show NAME

Shows the library picture NAME in the terminal as the display will show it:
one line per row, top row first, '#' for a lit column and '.' for a dark one.
The pixels are read the way the image player reads them (a pixel is lit when
its bit matches palette entry 0's rule), not by their colour.
)HELP";
}

std::string picturePlayHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] picture play NAME

Makes the library picture NAME the one the image player plays: picture.bmp in
the state directory becomes that file (a hard link, or a copy where the file
system refuses one) in one step, by a rename. The player takes it at the start
of its next pass. Removing or replacing the library picture later leaves the
picture that plays as it is. The picture that played before is never lost:
when it is no library picture, it is kept in the library first, as
picture-YYYYMMDD-HHMMSS (the time in UTC).
)HELP";
}

std::string pictureRemoveHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] picture remove NAME

Removes the picture NAME from the library into its trash (pictures/trash/),
where it waits a week: `display_ctl picture restore NAME` puts it back. The
picture that plays (picture.bmp) stays as it is, even when it was this one.
)HELP";
}

std::string pictureRestoreHelpText() {
    return R"HELP(Usage: display_ctl [--dir DIR] picture restore NAME

Puts the picture NAME removed last back into the library, from its trash
(pictures/trash/, where a removed picture waits a week). A picture of that name
in the library is left alone: the restore is refused.
)HELP";
}

int runPictureShow(const PictureShow& command, const fs::path& stateDir, const Environment& env) {
    const auto bitmap = readLibraryPicture(stateDir, command.name);
    // The result holds either a problem line or the checked bitmap, so a string found here means
    // that there is nothing to draw.
    if (const auto* problem = std::get_if<std::string>(&bitmap)) return fail(env, "show", *problem);
    env.out << drawnRows(std::get<CheckedBitmap>(bitmap).picture);
    return kExitSuccess;
}

int runPicturePlay(const PicturePlay& command, const fs::path& stateDir, const Environment& env) {
    const Status placed = playPicture(stateDir, command.name);
    if (!placed.ok()) return fail(env, "play", placed.error);
    // The path printed is that of the file the player reads, not that of the library picture.
    env.out << "playing " << command.name << ": " << state::picturePath(stateDir).string() << "\n";
    return kExitSuccess;
}

int runPictureRemove(const PictureRemove& command, const fs::path& stateDir, const Environment& env) {
    const Status removed = removeLibraryPicture(stateDir, command.name);
    if (!removed.ok()) return fail(env, "remove", removed.error);
    // Names the path the picture was removed from, not its place in the trash.
    env.out << "removed " << command.name << ": " << state::libraryPicturePath(stateDir, command.name).string()
            << "\n";
    return kExitSuccess;
}

int runPictureRestore(const PictureRestore& command, const fs::path& stateDir, const Environment& env) {
    const Status restored = restoreLibraryPicture(stateDir, command.name);
    if (!restored.ok()) return fail(env, "restore", restored.error);
    // Names the library path the picture is back at, the same one that remove reported.
    env.out << "restored " << command.name << ": " << state::libraryPicturePath(stateDir, command.name).string()
            << "\n";
    return kExitSuccess;
}

}  // namespace display_ctl
