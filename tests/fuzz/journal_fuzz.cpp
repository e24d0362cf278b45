// The journal reader on any bytes: it stays inside its input, and whatever it accepts is
// exactly what the writer makes of the windows it read back, byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "speech/run/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace jd = olvadin::speech::journal_detail;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The key the header holds, so that inputs get past the check of the key.
    const std::optional<jd::JournalHeader> header = jd::read_header(bytes);
    const jd::ReadBack back = jd::read_journal(bytes, header ? header->key : jd::KeyDigest{}, 51865);
    if (!back.problem.empty()) {
        if (!back.windows.empty() || back.audio || back.good_bytes != 0) std::abort();
        return 0;
    }
    if (back.good_bytes > size) std::abort();
    if (back.good_bytes == 0) {
        if (!back.windows.empty() || back.audio) std::abort();
        return 0;
    }
    if (!header) std::abort();
    std::string again = jd::header_bytes(*header);
    if (back.audio) again += jd::audio_record(*back.audio);
    for (size_t i = 0; i < back.windows.size(); ++i)
        again += jd::window_record(static_cast<uint32_t>(i), back.windows[i]);
    if (again != bytes.substr(0, back.good_bytes)) std::abort();
    return 0;
}
