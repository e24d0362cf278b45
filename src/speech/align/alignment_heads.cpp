#include "speech/align/alignment_heads.h"

namespace olvadin::speech {

namespace {

struct CheckpointHeads {
    std::string_view name;
    int n_text_layer;
    int n_text_head;
    std::vector<AlignmentHead> heads;
};

// Measured heads of the released checkpoints, [layer, head] in the order they are stacked.
const std::vector<CheckpointHeads>& checkpoint_table() {
    static const std::vector<CheckpointHeads> table = {
        {"tiny.en", 4, 6, {{1, 0}, {2, 0}, {2, 5}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}}},
        {"tiny", 4, 6, {{2, 2}, {3, 0}, {3, 2}, {3, 3}, {3, 4}, {3, 5}}},
        {"base.en", 6, 8, {{3, 3}, {4, 7}, {5, 1}, {5, 5}, {5, 7}}},
        {"base", 6, 8, {{3, 1}, {4, 2}, {4, 3}, {4, 7}, {5, 1}, {5, 2}, {5, 4}, {5, 6}}},
        {"small.en", 12, 12,
         {{6, 6}, {7, 0}, {7, 3}, {7, 8}, {8, 2}, {8, 5}, {8, 7}, {9, 0}, {9, 4}, {9, 8},
          {9, 10}, {10, 0}, {10, 1}, {10, 2}, {10, 3}, {10, 6}, {10, 11}, {11, 2}, {11, 4}}},
        {"small", 12, 12,
         {{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5}}},
        {"medium.en", 24, 16,
         {{11, 4}, {14, 1}, {14, 12}, {14, 14}, {15, 4}, {16, 0}, {16, 4}, {16, 9}, {17, 12},
          {17, 14}, {18, 7}, {18, 10}, {18, 15}, {20, 0}, {20, 3}, {20, 9}, {20, 14}, {21, 12}}},
        {"medium", 24, 16, {{13, 15}, {15, 4}, {15, 15}, {16, 1}, {20, 0}, {23, 4}}},
        {"large-v1", 32, 20,
         {{9, 19}, {11, 2}, {11, 4}, {11, 17}, {22, 7}, {22, 11}, {22, 17}, {23, 2}, {23, 15}}},
        {"large-v2", 32, 20,
         {{10, 12}, {13, 17}, {16, 11}, {16, 12}, {16, 13}, {17, 15}, {17, 16}, {18, 4},
          {18, 11}, {18, 19}, {19, 11}, {21, 2}, {21, 3}, {22, 3}, {22, 9}, {22, 12},
          {23, 5}, {23, 7}, {23, 13}, {25, 5}, {26, 1}, {26, 12}, {27, 15}}},
        {"large-v3", 32, 20,
         {{7, 0}, {10, 17}, {12, 18}, {13, 12}, {16, 1}, {17, 14}, {19, 11}, {21, 4}, {24, 1},
          {25, 6}}},
        {"large-v3-turbo", 4, 20, {{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}}},
    };
    return table;
}

const CheckpointHeads* find_checkpoint(std::string_view name) {
    if (name == "large") name = "large-v3";
    if (name == "turbo") name = "large-v3-turbo";
    for (const auto& entry : checkpoint_table())
        if (entry.name == name) return &entry;
    return nullptr;
}

// Size name by encoder depth; the released sizes differ in it.
std::string_view size_from_audio_layers(int n_audio_layer) {
    switch (n_audio_layer) {
        case 4: return "tiny";
        case 6: return "base";
        case 12: return "small";
        case 24: return "medium";
        case 32: return "large";
        default: return {};
    }
}

constexpr int kVocabEnglish = 51864;
constexpr int kVocabMultilingual = 51865;
constexpr int kVocabV3 = 51866;

}  // namespace

std::vector<AlignmentHead> official_alignment_heads(std::string_view model_name) {
    const CheckpointHeads* entry = find_checkpoint(model_name);
    return entry ? entry->heads : std::vector<AlignmentHead>{};
}

std::vector<AlignmentHead> fallback_alignment_heads(int n_text_layer, int n_text_head) {
    std::vector<AlignmentHead> heads;
    if (n_text_layer <= 0 || n_text_head <= 0) return heads;
    for (int layer = n_text_layer / 2; layer < n_text_layer; ++layer)
        for (int head = 0; head < n_text_head; ++head) heads.push_back({layer, head});
    return heads;
}

std::string official_model_name(const HParams& hp, std::string_view file_name) {
    const std::string_view size = size_from_audio_layers(hp.n_audio_layer);
    if (size.empty()) return {};
    std::string name;
    if (size == "large") {
        if (hp.n_vocab == kVocabV3)
            name = hp.n_text_layer == 4 ? "large-v3-turbo" : "large-v3";
        else if (hp.n_vocab == kVocabMultilingual)
            name = file_name.find("large-v1") != std::string_view::npos ? "large-v1" : "large-v2";
        else
            return {};
    } else if (hp.n_vocab == kVocabEnglish) {
        name = std::string(size) + ".en";
    } else if (hp.n_vocab == kVocabMultilingual) {
        name = std::string(size);
    } else {
        return {};
    }
    // A model that only shares the encoder depth (a distilled decoder, say) is not the checkpoint.
    const CheckpointHeads* entry = find_checkpoint(name);
    if (!entry || entry->n_text_layer != hp.n_text_layer || entry->n_text_head != hp.n_text_head)
        return {};
    return name;
}

std::vector<AlignmentHead> alignment_heads_for(const HParams& hp, std::string_view file_name) {
    const std::string name = official_model_name(hp, file_name);
    if (!name.empty()) return official_alignment_heads(name);
    return fallback_alignment_heads(hp.n_text_layer, hp.n_text_head);
}

}  // namespace olvadin::speech
