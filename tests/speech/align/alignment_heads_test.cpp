// Choosing alignment heads from a model's header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/align/alignment_heads.h"

namespace olvadin::speech {
namespace {

HParams dims(int n_vocab, int audio_state, int audio_layer, int text_head, int text_layer) {
    HParams hp;
    hp.n_vocab = n_vocab;
    hp.n_audio_ctx = 1500;
    hp.n_audio_state = audio_state;
    hp.n_audio_head = text_head;
    hp.n_audio_layer = audio_layer;
    hp.n_text_ctx = 448;
    hp.n_text_state = audio_state;
    hp.n_text_head = text_head;
    hp.n_text_layer = text_layer;
    hp.n_mels = n_vocab == 51866 ? 128 : 80;
    return hp;
}

TEST(AlignmentHeads, ModelNameFromHeader) {
    struct Case {
        HParams hp;
        const char* file_name;
        const char* want;
    };
    const Case cases[] = {
        {dims(51865, 384, 4, 6, 4), "", "tiny"},
        {dims(51864, 384, 4, 6, 4), "", "tiny.en"},
        {dims(51865, 512, 6, 8, 6), "", "base"},
        {dims(51864, 768, 12, 12, 12), "", "small.en"},
        {dims(51865, 768, 12, 12, 12), "ggml-test.bin", "small"},
        {dims(51865, 1024, 24, 16, 24), "", "medium"},
        {dims(51865, 1280, 32, 20, 32), "ggml-large.bin", "large-v2"},
        {dims(51865, 1280, 32, 20, 32), "/models/ggml-large-v1.bin", "large-v1"},
        {dims(51866, 1280, 32, 20, 32), "", "large-v3"},
        {dims(51866, 1280, 32, 20, 4), "", "large-v3-turbo"},
        // Not a released checkpoint: the micro test model, a distilled decoder, an unknown
        // vocabulary, an English-only large model.
        {dims(51865, 64, 2, 2, 2), "", ""},
        {dims(51865, 1280, 32, 20, 2), "", ""},
        {dims(51000, 384, 4, 6, 4), "", ""},
        {dims(51864, 1280, 32, 20, 32), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(official_model_name(c.hp, c.file_name), c.want);
    }
}

TEST(AlignmentHeads, TablesAndFallback) {
    // The micro model: both heads of the last of its two decoder layers.
    EXPECT_EQ(alignment_heads_for(dims(51865, 64, 2, 2, 2)),
              (std::vector<AlignmentHead>{{1, 0}, {1, 1}}));
    // Random weights with the real small dimensions still get small's list.
    EXPECT_EQ(alignment_heads_for(dims(51865, 768, 12, 12, 12)),
              (std::vector<AlignmentHead>{{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8},
                                          {9, 0}, {9, 7}, {9, 9}, {10, 5}}));
    EXPECT_EQ(alignment_heads_for(dims(51866, 1280, 32, 20, 4)),
              (std::vector<AlignmentHead>{{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}}));
    EXPECT_EQ(official_alignment_heads("large"), official_alignment_heads("large-v3"));
    EXPECT_EQ(official_alignment_heads("turbo"), official_alignment_heads("large-v3-turbo"));
    EXPECT_TRUE(official_alignment_heads("distil-large-v3").empty());

    // Sizes of every list, and every head inside its model's dimensions.
    struct Size {
        const char* name;
        size_t count;
        int layers, heads;
    };
    const Size sizes[] = {{"tiny.en", 8, 4, 6},     {"tiny", 6, 4, 6},       {"base.en", 5, 6, 8},
                          {"base", 8, 6, 8},        {"small.en", 19, 12, 12}, {"small", 10, 12, 12},
                          {"medium.en", 18, 24, 16}, {"medium", 6, 24, 16},    {"large-v1", 9, 32, 20},
                          {"large-v2", 23, 32, 20}, {"large-v3", 10, 32, 20}, {"large-v3-turbo", 6, 4, 20}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.name);
        const auto heads = official_alignment_heads(s.name);
        EXPECT_EQ(heads.size(), s.count);
        for (const auto& h : heads) {
            EXPECT_LT(h.layer, s.layers);
            EXPECT_LT(h.head, s.heads);
        }
    }
    // Fallback for an odd layer count starts at the lower middle.
    EXPECT_EQ(fallback_alignment_heads(3, 1), (std::vector<AlignmentHead>{{1, 0}, {2, 0}}));
}

}  // namespace
}  // namespace olvadin::speech
