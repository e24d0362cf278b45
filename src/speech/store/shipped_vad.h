// The voice-activity model ships with the program (data/vad/ in the sources): installing puts it
// where the programs find it relative to themselves, and the build copies it into the build tree
// for the programs that run from there. Nothing downloads it, and a copy in the model folder,
// where earlier versions fetched it, is not looked at.
#pragma once

#include <filesystem>
#include <vector>

namespace olvadin::speech {

inline constexpr const char* kVadFileName = "silero_vad_v6.2.1.jit";
// SHA-256 of kVadFileName.
inline constexpr const char* kVadSha256 =
    "e1122837f4154c511485fe0b9c64455f7b929c96fbb8d79fbdb336383ebd3720";

// Where the running program looks for its copy, in order: where installing puts it, relative to
// the program's own file; then, for a program that lies in the build tree, the build tree's copy
// (an installed program never reaches into the build folder it came from).
std::vector<std::filesystem::path> shipped_vad_places();

// The first of `places` that is a file, once its SHA-256 is kVadSha256. Throws ModelFileError
// naming the file, and saying that the installation is damaged, when none is there or the first
// one found cannot be read or is not the shipped file.
std::filesystem::path checked_vad_model(const std::vector<std::filesystem::path>& places);

// checked_vad_model(shipped_vad_places()), hashed once per process: later calls give the same
// file without reading it again.
std::filesystem::path shipped_vad_model();

}  // namespace olvadin::speech
