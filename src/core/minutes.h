// The minutes files: writing the Markdown and plain-text forms of a Transcript, and the
// minutes file name made from an audio path.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/transcript.h"

namespace olvadin::core {

// A minutes file could not be created or written; the message names the path and the reason.
class ExportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class LineEnding { lf, crlf };

// The platform's line ending: CR LF on Windows, LF elsewhere.
constexpr LineEnding native_line_ending() {
#ifdef _WIN32
    return LineEnding::crlf;
#else
    return LineEnding::lf;
#endif
}

// The text with each LF written as the given line ending.
std::string with_line_ending(std::string_view text, LineEnding line_ending);

// Writes UTF-8 text (no byte-order mark) to path, each LF as the given line ending. The file
// is created or emptied, never through a temporary file; the folder is not created.
void write_text_file(const std::string& path, std::string_view text,
                     LineEnding line_ending = native_line_ending());

// "# 議事録", then per segment an empty line and "**[start]** text"; every line ends.
std::string markdown_minutes(const Transcript& result);

void export_markdown(const Transcript& result, const std::string& output_path,
                     LineEnding line_ending = native_line_ending());
void export_txt(const Transcript& result, const std::string& output_path,
                LineEnding line_ending = native_line_ending());

// Writes both minutes files (stem + "_議事録.md" and ".txt") into a new folder of its own under
// the user's temporary folder, so a transcript whose real destination failed is not lost.
// Returns the paths written. Throws ExportError when even that fails.
std::vector<std::filesystem::path> write_minutes_to_temp(const Transcript& result,
                                                         const std::string& stem);

enum class PathFlavor { posix, windows };

constexpr PathFlavor native_path_flavor() {
#ifdef _WIN32
    return PathFlavor::windows;
#else
    return PathFlavor::posix;
#endif
}

// The final component of a path ("\" separates too under the Windows flavour).
std::string final_component(std::string_view path, PathFlavor flavor = native_path_flavor());

// The final component without everything from its last dot, unless only dots would remain.
std::string minutes_stem(std::string_view audio_path, PathFlavor flavor = native_path_flavor());

// stem + "_議事録" + extension (extension with its leading dot).
std::string minutes_file_name(std::string_view audio_path, std::string_view extension,
                              PathFlavor flavor = native_path_flavor());

}  // namespace olvadin::core
