// The Silero VAD reference data shared by the voice-filter suites.
#pragma once

#include <fstream>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "speech/vad/speech_regions.h"

namespace olvadin::speech::vad {

inline nlohmann::json vad_reference() {
    std::ifstream in(olvadin::testing::fixture("engine-facts/silero-vad-reference.json"));
    return nlohmann::json::parse(in);
}

// Parameters of a reference parameter set; absent keys keep the reference defaults.
inline SpeechRegionParams params_from_json(const nlohmann::json& j) {
    SpeechRegionParams p;
    if (j.contains("threshold")) p.threshold = j["threshold"];
    if (j.contains("min_speech_duration_ms")) p.min_speech_ms = j["min_speech_duration_ms"];
    if (j.contains("min_silence_duration_ms")) p.min_silence_ms = j["min_silence_duration_ms"];
    if (j.contains("speech_pad_ms")) p.speech_pad_ms = j["speech_pad_ms"];
    if (j.contains("max_speech_duration_s")) p.max_speech_s = j["max_speech_duration_s"];
    if (j.contains("use_max_poss_sil_at_max_speech"))
        p.use_longest_pause_at_max_speech = j["use_max_poss_sil_at_max_speech"];
    return p;
}

}  // namespace olvadin::speech::vad
