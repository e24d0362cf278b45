// Character error rate between a reference text and a transcript, as the accuracy benchmark
// measures it: both sides folded to half-width ASCII (NFKC's width folding of U+FF01..FF5E and
// the ideographic space) and stripped of punctuation, symbols and spaces, then the edit distance
// over code points divided by the reference's length. The full NFKC table is not needed for the
// Japanese meeting texts this is used on; the benchmark's Python side applies NFKC itself.
#pragma once

#include <string>

namespace olvadin::testing {

// The text as the rate compares it, UTF-8.
std::string cer_normalised(const std::string& text);

// Edit distance / reference length after cer_normalised on both sides; 0 for two empty texts.
double character_error_rate(const std::string& reference, const std::string& hypothesis);

}  // namespace olvadin::testing
