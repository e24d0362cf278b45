#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "speech/errors.h"
#include "speech/model/ggml_file.h"
#include "speech/text/tokenizer.h"

namespace olvadin::speech {
namespace {

using ::olvadin::testing::fixture;

TEST(Tokenizer, SpecialIdsFollowTheVocabularySize) {
    OLVADIN_REQUIRE_FIXTURES();
    std::ifstream in(fixture("engine-facts/languages.json"));
    const auto facts = nlohmann::json::parse(in);
    const auto& codes = facts.at("codes");
    ASSERT_EQ(codes.size(), whisper_language_codes().size());
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i].get<std::string>(), whisper_language_codes()[i]);

    for (const auto& [layout, ids] : facts.at("special_token_ids").items()) {
        SCOPED_TRACE(layout);
        const Tokenizer tok({}, ids.at("n_vocab").get<int>());
        EXPECT_EQ(tok.eot(), ids.at("endoftext").get<int>());
        EXPECT_EQ(tok.sot(), ids.at("startoftranscript").get<int>());
        EXPECT_EQ(tok.translate(), ids.at("translate").get<int>());
        EXPECT_EQ(tok.transcribe(), ids.at("transcribe").get<int>());
        EXPECT_EQ(tok.startoflm(), ids.at("startoflm").get<int>());
        EXPECT_EQ(tok.startofprev(), ids.at("startofprev").get<int>());
        EXPECT_EQ(tok.no_speech(), ids.at("nospeech").get<int>());
        EXPECT_EQ(tok.no_timestamps(), ids.at("notimestamps").get<int>());
        EXPECT_EQ(tok.timestamp_begin(), ids.at("timestamp_begin").get<int>());
        EXPECT_EQ(tok.sot() + tok.num_languages(), ids.at("last_language_token").get<int>());
        EXPECT_EQ(tok.token_bytes(ids.at("timestamp_last").get<int>()), "<|30.00|>");
        EXPECT_TRUE(tok.is_timestamp(ids.at("timestamp_last").get<int>()));
        EXPECT_FALSE(tok.is_timestamp(tok.no_timestamps()));
        EXPECT_EQ(tok.token_bytes(tok.eot()), "<|endoftext|>");
        EXPECT_EQ(tok.token_bytes(tok.no_timestamps()), "<|notimestamps|>");
        EXPECT_EQ(tok.token_bytes(tok.timestamp_begin() + 75), "<|1.50|>");
        if (tok.multilingual()) {
            EXPECT_EQ(tok.language_token("en"), ids.at("first_language_token").get<int>());
            EXPECT_EQ(tok.language_token("ja"), 50266);
            EXPECT_EQ(tok.language_code(50266), "ja");
            EXPECT_EQ(tok.token_bytes(50266), "<|ja|>");
        } else {
            EXPECT_EQ(tok.language_token("en"), std::nullopt);
        }
    }

    // yue exists only in the 100-language layout.
    EXPECT_EQ(Tokenizer({}, 51865).language_token("yue"), std::nullopt);
    EXPECT_EQ(Tokenizer({}, 51866).language_token("yue"), 50358);
    EXPECT_EQ(Tokenizer({}, 51866).language_code(50358), "yue");
    EXPECT_EQ(Tokenizer({}, 51865).language_token("xx"), std::nullopt);
    EXPECT_THROW(Tokenizer({}, 50000), ModelFileError);
}

TEST(Tokenizer, DecodesBytesOfTheRealVocabulary) {
    OLVADIN_REQUIRE_FIXTURES();
    const ModelFile m = ModelFile::open(fixture("whisper/micro-f16.bin"));
    const Tokenizer tok(m.vocabulary(), m.hparams().n_vocab);
    // こ = E3 81 93 is tokens 487 (E3 81) + 241 (93); 会 = 7384 (E4 BC) + 248 (9A).
    EXPECT_EQ(tok.decode({487, 241}), "こ");
    EXPECT_EQ(tok.decode({487, 241, 7384, 248, 3503}), "こ会こ");
    // Specials and timestamps carry no text; a piece cut off by them is still one character.
    EXPECT_EQ(tok.decode({tok.sot(), 50266, 487, tok.timestamp_begin() + 3, 241, tok.eot()}), "こ");
    // Broken alone: the prefix E3 81 is one U+FFFD, a lone continuation byte another.
    EXPECT_EQ(tok.decode({487}), "\uFFFD");
    EXPECT_EQ(tok.decode({487, 0, 241}), "\uFFFD!\uFFFD");
    EXPECT_EQ(tok.token_bytes(487), "\xE3\x81");
    EXPECT_EQ(tok.token_bytes(-1), "");
    EXPECT_EQ(tok.token_bytes(tok.n_vocab()), "");
}

TEST(Utf8Replace, MatchesPythonReplaceDecoding) {
    // Expected values are what bytes.decode("utf-8", "replace") gives.
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string R = "\uFFFD";
    const Case cases[] = {
        {"", ""},
        {"abc \xE3\x81\x93", "abc こ"},
        {"\xF0\x9F\x98\x80", "\U0001F600"},
        {"\xE3\x81" "a", R + "a"},                     // truncated 3-byte sequence, then ASCII
        {"\xE3\x81", R},                               // truncated at the end
        {"\x81\x82", R + R},                           // lone continuation bytes
        {"\xF0\x9F\x98", R},                           // truncated 4-byte sequence
        {"\xF0\x9F" "x\xF0", R + "x" + R},
        {"\xC0\xAF", R + R},                           // overlong lead is never valid
        {"\xE0\x80\xAF", R + R + R},                   // overlong 3-byte: E0 needs A0..BF next
        {"\xED\xA0\x80", R + R + R},                   // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},           // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\xFF\xE3\x81\x93\xE3", R + "こ" + R},
        {"\xE3\xE3\x81\x93", R + "こ"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_replace_invalid(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace olvadin::speech
