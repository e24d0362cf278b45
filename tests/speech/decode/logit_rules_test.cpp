/*
 * Builds token rows with known logits, runs LogitRules::apply on them with a chosen list of
 * already sampled ids, and checks which entries come out as minus infinity. The row is edited in
 * place, so each case starts from a fresh one. The cases cover the order of timestamps and text,
 * the contest between timestamps and text by total probability, and the suppression that remains
 * when timestamps are off.
 */
#include "speech/decode/logit_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "speech/text/tokenizer.h"

namespace olvadin::speech {
namespace {

constexpr int kVocab = 51865;
constexpr int kEot = 50257;
// Ids from here to the end of the row are timestamps 0.02 s apart: kTs + 50 is 1.00 s and the last
// id, 51864, is 30.00 s.
constexpr int kTs = 50364;  // timestamp 0.00 s
constexpr float kInf = std::numeric_limits<float>::infinity();

Tokenizer make_tokenizer() {
    std::vector<std::string> vocabulary;
    // Only id 220 decodes to a blank, which the suppression test expects to be banned at the first
    // step.
    for (int id = 0; id < kEot; ++id) vocabulary.push_back(id == 220 ? " " : "a");
    return Tokenizer(std::move(vocabulary), kVocab);
}

std::vector<float> flat_row(float value = 0.0f) { return std::vector<float>(kVocab, value); }

// An entry that was already minus infinity before apply() counts as banned too, so a test must
// give a finite value to any id it checks.
bool banned(const std::vector<float>& row, int id) { return row[id] == -kInf; }

// Which of a set of probe ids are banned after apply().
std::vector<int> banned_of(const std::vector<float>& row, const std::vector<int>& probes) {
    // Hits keep the order of the probes, so expected lists must follow that order to compare
    // equal.
    std::vector<int> out;
    for (int id : probes)
        if (banned(row, id)) out.push_back(id);
    return out;
}

TEST(LogitRulesTest, TimestampRules) {
    const Tokenizer tokenizer = make_tokenizer();
    const LogitRules rules(tokenizer, {});
    // Probes: text, eot, timestamps 0.00, 0.10, 0.20, 1.00, 1.02, 2.00 s.
    const std::vector<int> probes = {100, kEot, kTs, kTs + 5, kTs + 10, kTs + 50, kTs + 51, kTs + 100};
    struct Case {
        const char* what;
        std::vector<int> sampled;
        std::vector<int> expected_banned;
    };
    const std::vector<Case> cases = {
        {"first step: a timestamp of at most 1.00 s", {}, {100, kEot, kTs + 51, kTs + 100}},
        {"after the opening timestamp: no timestamp", {kTs + 5},
         {kTs, kTs + 5, kTs + 10, kTs + 50, kTs + 51, kTs + 100}},
        {"open pair after text: a later timestamp or eot, the opening one may repeat",
         {kTs + 5, 100, kTs + 10}, {100, kTs, kTs + 5}},
        {"closed pair: no timestamp", {kTs + 5, 100, kTs + 10, kTs + 10}, {kTs, kTs + 5, kTs + 10, kTs + 50, kTs + 51, kTs + 100}},
        {"text after a pair: later timestamps only", {kTs + 5, 100, kTs + 10, kTs + 10, 100},
         {kTs, kTs + 5, kTs + 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> row = flat_row();
        // At 0.0 the 1501 timestamps together reach log(1501) = 7.3. Without the 30.0 they would
        // outweigh text and eot and ban them, hiding what the ordering rules do.
        row[100] = row[kEot] = 30.0f;  // far more likely than all timestamps together
        rules.apply(row, c.sampled);
        EXPECT_EQ(banned_of(row, probes), c.expected_banned);
        EXPECT_TRUE(banned(row, 50363));  // notimestamps
    }
}

TEST(LogitRulesTest, TimestampsWinWhenTheirSumBeatsTheBestText) {
    const Tokenizer tokenizer = make_tokenizer();
    const LogitRules rules(tokenizer, {});
    // Text after an opening timestamp leaves both more text and later timestamps possible, so the
    // logits decide.
    const std::vector<int> sampled = {kTs + 5, 100};
    // 7.0 beats the timestamps' 6.9 and text stays; 6.0 loses, and eot is banned along with the
    // text.
    for (const auto& [text_logit, text_banned] : {std::pair{7.0f, false}, std::pair{6.0f, true}}) {
        std::vector<float> row = flat_row(-kInf);
        row[100] = text_logit;
        row[kEot] = 0.0f;
        // 1000 later timestamps at 0.0: together log(1000) = 6.9.
        for (int id = kTs + 6; id < kTs + 1006; ++id) row[id] = 0.0f;
        rules.apply(row, sampled);
        EXPECT_EQ(banned(row, 100), text_banned) << text_logit;
        EXPECT_EQ(banned(row, kEot), text_banned) << text_logit;
        EXPECT_FALSE(banned(row, kTs + 6));
    }
}

TEST(LogitRulesTest, SuppressionWithoutTimestamps) {
    const Tokenizer tokenizer = make_tokenizer();
    LogitRuleOptions options;
    options.timestamps = false;
    const LogitRules rules(tokenizer, options);
    const std::vector<int> specials = {50358, 50359, 50258, 50361, 50360, 50362};
    // Non-speech symbols and task specials always; a blank and eot only at the first step;
    // timestamps and notimestamps are left alone.
    for (const auto& [sampled, first] : {std::pair{std::vector<int>{}, true}, std::pair{std::vector<int>{100}, false}}) {
        std::vector<float> row = flat_row();
        rules.apply(row, sampled);
        for (int id : specials) EXPECT_TRUE(banned(row, id)) << id;
        for (int id : {1, 2, 7, 359, 50254}) EXPECT_TRUE(banned(row, id)) << id;
        EXPECT_EQ(banned(row, 220), first);
        EXPECT_EQ(banned(row, kEot), first);
        EXPECT_FALSE(banned(row, 100));
        EXPECT_FALSE(banned(row, 50363));
        EXPECT_FALSE(banned(row, kTs + 700));
    }
    // The exact count catches an extra id that the probes above would miss, such as the blank
    // being suppressed at every step.
    EXPECT_EQ(rules.suppressed().size(), non_speech_tokens().size() + specials.size());
}

}  // namespace
}  // namespace olvadin::speech
