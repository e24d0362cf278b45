// The Word minutes: writes a Transcript as a .docx file through the Word writer module,
// which is loaded the first time a Word file is written.
#pragma once

#include <string>

#include "core/transcript.h"

namespace olvadin::ui {

// Writes the Word minutes of `transcript` to `path`, creating or replacing the file. Throws
// std::runtime_error with a message for the user when the module cannot be loaded or the
// file cannot be written.
void save_docx(const core::Transcript& transcript, const std::string& path);

}  // namespace olvadin::ui
