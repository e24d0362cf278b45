// The Word minutes: a Transcript written as a .docx document.
#pragma once

#include <string>

#include "core/transcript.h"
#include "ui/docx/word_module.h"

namespace olvadin::ui {

// Writes the minutes to path (UTF-8), creating or replacing the file: the title "議事録",
// then per segment a paragraph of a bold "[start] " run in the accent colour and a run with
// the segment's text. Loads the Word writer module on first use. The document is built in
// memory and reaches the disk only when it is complete. Throws WordExportError when the
// module cannot be loaded (nothing is written then) or the file cannot be saved.
void save_docx(const core::Transcript& result, const std::string& path);

// The same with a given loader, for tests.
void save_docx(const core::Transcript& result, const std::string& path, WordModule& module);

}  // namespace olvadin::ui
