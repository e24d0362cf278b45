// Token ids of a Whisper model: ordinary tokens map to bytes from the model file; the special
// tokens are derived from n_vocab (multilingual layout, large-v3's extra language, or the
// English-only layout).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace olvadin::speech {

class Tokenizer {
public:
    Tokenizer(std::vector<std::string> vocabulary, int n_vocab);

    bool multilingual() const;
    int num_languages() const;
    int eot() const;
    int sot() const;
    int translate() const;
    int transcribe() const;
    int startoflm() const;
    int startofprev() const;
    int no_speech() const;
    int no_timestamps() const;
    int timestamp_begin() const;
    int n_vocab() const;

    // Language token for a code such as "ja"; nullopt when the model has no such language.
    std::optional<int> language_token(const std::string& code) const;

    // Raw bytes of a token; specials and timestamps give their text form ("<|endoftext|>").
    std::string token_bytes(int id) const;
    // UTF-8 text of ordinary tokens (ids >= eot are skipped): the bytes of all tokens are
    // joined first and decoded once, invalid sequences replaced by U+FFFD, so a character
    // split across tokens comes out whole.
    std::string decode(const std::vector<int>& ids) const;

private:
    std::vector<std::string> vocabulary_;
    int n_vocab_;
};

// Replaces each maximal ill-formed UTF-8 subsequence with U+FFFD (as Python's "replace").
std::string utf8_replace_invalid(const std::string& bytes);

}  // namespace olvadin::speech
