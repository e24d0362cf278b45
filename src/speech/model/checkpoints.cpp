#include "speech/model/checkpoints.h"

namespace olvadin::speech {
namespace {

constexpr int32_t kVocabEnglish = 51864;
constexpr int32_t kVocabMultilingual = 51865;
constexpr int32_t kVocabV3 = 51866;  // one more language token (yue)

HParams dims(int32_t n_vocab, int32_t state, int32_t heads, int32_t audio_layers,
             int32_t text_layers, int32_t n_mels) {
    HParams hp;
    hp.n_vocab = n_vocab;
    hp.n_audio_ctx = 1500;
    hp.n_audio_state = state;
    hp.n_audio_head = heads;
    hp.n_audio_layer = audio_layers;
    hp.n_text_ctx = 448;
    hp.n_text_state = state;
    hp.n_text_head = heads;
    hp.n_text_layer = text_layers;
    hp.n_mels = n_mels;
    hp.ftype = 1;
    return hp;
}

// The publisher's repositories, pinned to the commit that the model API
// (huggingface.co/api/models/openai/whisper-<size>, field "sha") named on 2027-01-05 and
// fetched as /resolve/<commit>/<file>, which the hub serves as it serves main.
// Where each figure comes from:
//  - every size: the repository listing (/api/models/openai/whisper-<size>/tree/main, "size");
//  - model.safetensors' SHA-256: the same listing's LFS entry ("lfs.oid"); tiny's, small's and
//    medium's were also matched by downloads through the store, the others' weights were never
//    downloaded here;
//  - the JSON files' SHA-256: computed over the bytes the hub served, after the git blob
//    SHA-1 of those bytes (sha1 of "blob <size>\0" + bytes) matched the listing's "oid".
// The files the engine reads and nothing else (no tokenizer.json, merges.txt, README.md ...).
// The English-only and the multilingual sizes each share one vocabulary.
constexpr RepoFile kVocabEnglishJson{"vocab.json", 798156,
                                     "3ba3c3109ff33976c4bd966589c11ee14fcaa1f4c9e5e154c2ed7f99d80709e7"};
constexpr RepoFile kAddedTokensEnglish{"added_tokens.json", 34604,
                                       "560be47bea388757f8d4cc185c5d82067426cbb6361e38016dd90ddc01ab203a"};
constexpr RepoFile kVocabMultilingualJson{
    "vocab.json", 835550, "8f680bba319e01a653d2e8a5dbc17a9157179e0576e6ce74ce0c06356c6e24f9"};
constexpr RepoFile kAddedTokensMultilingual{
    "added_tokens.json", 34604, "9715fd2243b6f06a5858b5e32950d2853f73dd5bc201aafcf76f5082a2d8acd1"};

PublisherRepo tiny_en_repo() {
    return {"openai/whisper-tiny.en", "87c7102498dcde7456f24cfd30239ca606ed9063",
            {{"config.json", 1937, "b5366317df280f79e6cc366f259f379674f81a8721d458acf2e00680ccb10b1d"},
             {"generation_config.json", 1621, "38744c19d5cede6ff4dab5079c6d6ddc02ca726960bbef208fb602ad5a030eab"},
             kVocabEnglishJson,
             kAddedTokensEnglish,
             {"model.safetensors", 151060136, "db59695928ded6043adaef491a53ef4e12da9611184d77c53baa691a60b958ad"}}};
}

PublisherRepo tiny_repo() {
    return {"openai/whisper-tiny", "169d4a4341b33bc18d8881c4b69c2e104e1cc0af",
            {{"config.json", 1983, "ffdccec4f3211f4c63310f2b7098f309fe70f3952cedc5e4d11e43f5b2379b98"},
             {"generation_config.json", 3747, "a5d5325911f16e74001a72fa13d6e208eee51548f994646de1f4b4cc8b35b512"},
             kVocabMultilingualJson,
             kAddedTokensMultilingual,
             {"model.safetensors", 151061672, "7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395"}}};
}

PublisherRepo base_en_repo() {
    return {"openai/whisper-base.en", "911407f4214e0e1d82085af863093ec0b66f9cd6",
            {{"config.json", 1937, "160c1df40a60d4ef5a6014d536fd845c33aabfd1f318458ac7f87cfe91ebbe76"},
             {"generation_config.json", 1531, "c5750f05d94777579e00ce26ef65e5d87c108439f90e3ac519df2587b9d5d41f"},
             kVocabEnglishJson,
             kAddedTokensEnglish,
             {"model.safetensors", 290401888, "d4dd5542fd6a1d35639e21384238f3bfe6c557c849d392b5905d33ee29e71db5"}}};
}

PublisherRepo base_repo() {
    return {"openai/whisper-base", "e37978b90ca9030d5170a5c07aadb050351a65bb",
            {{"config.json", 1983, "a153c53883a6799b6f056b4a8d1a515c9926d03994682ba88a7616618d7da0c1"},
             {"generation_config.json", 3807, "444b3f636d2fff89dd9ecf549e2a085b61f7ff0fa0246d4628bac6a3b8cc9ba4"},
             kVocabMultilingualJson,
             kAddedTokensMultilingual,
             {"model.safetensors", 290403936, "07cadb9f25677c8d50df603e66a98fbd842cce45047139baeb16e6219a1e807b"}}};
}

PublisherRepo small_en_repo() {
    return {"openai/whisper-small.en", "e8727524f962ee844a7319d92be39ac1bd25655a",
            {{"config.json", 1943, "3441094addfb2a31ef62ea117e95bd6e437bbad8e93d3697fe420a4a6d3603a5"},
             {"generation_config.json", 1931, "aad4e18c0fb1d063c5b38b4080cec3c4c8cdfff95e1de4797013470654a5a72a"},
             kVocabEnglishJson,
             kAddedTokensEnglish,
             {"model.safetensors", 966992008, "6014ac49b506df900f66f4aca6b0801eed7245594ace97bcaf73e0ae5b863066"}}};
}

PublisherRepo small_repo() {
    return {"openai/whisper-small", "973afd24965f72e36ca33b3055d56a652f456b4d",
            {{"config.json", 1967, "e6a2b489da1b5aed65a8eb8d1e7466fa867ad5643a8bc138ba708bd56b2875c4"},
             {"generation_config.json", 3868, "71565b8ef50d0bf7a1193ed4bbed195b94e70c18894d81bba2f1233dcec3ab53"},
             kVocabMultilingualJson,
             kAddedTokensMultilingual,
             {"model.safetensors", 966995080, "1d7734884874f1a1513ed9aa760a4f8e97aaa02fd6d93a3a85d27b2ae9ca596b"}}};
}

PublisherRepo medium_en_repo() {
    return {"openai/whisper-medium.en", "2e98eb6279edf5095af0c8dedb36bdec0acd172b",
            {{"config.json", 1945, "4601bc6340054a7573f10765e785177bab1545d9c83c4f238f7d72fc08b07add"},
             {"generation_config.json", 1947, "6f73a0ac0b2388ebe86bc4430db58a6292cbe835fc50009d5d74e8bb096ef5dc"},
             kVocabEnglishJson,
             kAddedTokensEnglish,
             {"model.safetensors", 3055540208, "8f731340f569588236c21f794c33e83b7cc5a297511d2bdc30117ea969004311"}}};
}

PublisherRepo medium_repo() {
    return {"openai/whisper-medium", "abdf7c39ab9d0397620ccaea8974cc764cd0953e",
            {{"config.json", 1991, "18706810eb740d1dc54d1db181358d5f8578600d0f449e51dfd4798c0223a1f5"},
             {"generation_config.json", 3755, "503290bc2da3923915d96a96ab96ddaa76e7ea18fbd4c5c1822a2947c82c86db"},
             kVocabMultilingualJson,
             kAddedTokensMultilingual,
             {"model.safetensors", 3055544304, "62f73550fa6db24b0c6f6c5962bd0dae80fa644e93cde9cd9c3792971b47fd28"}}};
}

// large-v3 itself is not served to us (403), so it keeps its ggml file.
PublisherRepo large_v3_turbo_repo() {
    return {"openai/whisper-large-v3-turbo", "41f01f3fe87f28c78e2fbf8b568835947dd65ed9",
            {{"config.json", 1256, "c5b526b3e3cd64cd8940dabb45e8ba726629e22d8ed389c29b552f9140daf04a"},
             {"generation_config.json", 3772, "cce11bfe3aaa6ae9e072ea2637caaec8795e68d9b67e655a5af16ee509681a4c"},
             {"vocab.json", 1036558, "e2aa043ef015641d363d8288e7c241c85e36a5c761fb303598e0710233344387"},
             {"added_tokens.json", 34648, "3c51f66c4c21f9e126970078f11ae77a78c74aee8df606ee9daba86e467108e0"},
             {"model.safetensors", 1617824864, "542566a422ae4f3fd23f1ba11add198fca01bbf82e66e6a2857b3f608b1eb9d1"}}};
}

}  // namespace

// Checksums: the SHA-1 sums published with the ggml files. Exact sizes are not published (only
// rounded MiB/GiB), so every `bytes` is 0. Heads: the lists the reference implementation ships
// (ref: whisper/__init__.py _ALIGNMENT_HEADS), decoded to [layer, head].
const std::vector<Checkpoint>& released_checkpoints() {
    static const std::vector<Checkpoint> table = {
        {"tiny.en", {}, dims(kVocabEnglish, 384, 6, 4, 4, 80),
         {{"tiny.en", "c78c86eb1a8faa21b369bcd33207cc90d64ae9df", 0}},
         {{1, 0}, {2, 0}, {2, 5}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}},
         tiny_en_repo()},
        {"tiny", {}, dims(kVocabMultilingual, 384, 6, 4, 4, 80),
         {{"tiny", "bd577a113a864445d4c299885e0cb97d4ba92b5f", 0}},
         {{2, 2}, {3, 0}, {3, 2}, {3, 3}, {3, 4}, {3, 5}},
         tiny_repo()},
        {"base.en", {}, dims(kVocabEnglish, 512, 8, 6, 6, 80),
         {{"base.en", "137c40403d78fd54d454da0f9bd998f78703390c", 0}},
         {{3, 3}, {4, 7}, {5, 1}, {5, 5}, {5, 7}},
         base_en_repo()},
        {"base", {}, dims(kVocabMultilingual, 512, 8, 6, 6, 80),
         {{"base", "465707469ff3a37a2b9b8d8f89f2f99de7299dac", 0}},
         {{3, 1}, {4, 2}, {4, 3}, {4, 7}, {5, 1}, {5, 2}, {5, 4}, {5, 6}},
         base_repo()},
        {"small.en", {}, dims(kVocabEnglish, 768, 12, 12, 12, 80),
         {{"small.en", "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022", 0},
          {"small.en-tdrz", "b6c6e7e89af1a35c08e6de56b66ca6a02a2fdfa1", 0}},
         {{6, 6}, {7, 0}, {7, 3}, {7, 8}, {8, 2}, {8, 5}, {8, 7}, {9, 0}, {9, 4}, {9, 8},
          {9, 10}, {10, 0}, {10, 1}, {10, 2}, {10, 3}, {10, 6}, {10, 11}, {11, 2}, {11, 4}},
         small_en_repo()},
        {"small", {}, dims(kVocabMultilingual, 768, 12, 12, 12, 80),
         {{"small", "55356645c2b361a969dfd0ef2c5a50d530afd8d5", 0}},
         {{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5}},
         small_repo()},
        {"medium.en", {}, dims(kVocabEnglish, 1024, 16, 24, 24, 80),
         {{"medium.en", "8c30f0e44ce9560643ebd10bbe50cd20eafd3723", 0}},
         {{11, 4}, {14, 1}, {14, 12}, {14, 14}, {15, 4}, {16, 0}, {16, 4}, {16, 9}, {17, 12},
          {17, 14}, {18, 7}, {18, 10}, {18, 15}, {20, 0}, {20, 3}, {20, 9}, {20, 14}, {21, 12}},
         medium_en_repo()},
        {"medium", {}, dims(kVocabMultilingual, 1024, 16, 24, 24, 80),
         {{"medium", "fd9727b6e1217c2f614f9b698455c4ffd82463b4", 0}},
         {{13, 15}, {15, 4}, {15, 15}, {16, 1}, {20, 0}, {23, 4}},
         medium_repo()},
        {"large-v1", {}, dims(kVocabMultilingual, 1280, 20, 32, 32, 80),
         {{"large-v1", "b1caaf735c4cc1429223d5a74f0f4d0b9b59a299", 0}},
         {{9, 19}, {11, 2}, {11, 4}, {11, 17}, {22, 7}, {22, 11}, {22, 17}, {23, 2}, {23, 15}},
         {}},
        {"large-v2", {}, dims(kVocabMultilingual, 1280, 20, 32, 32, 80),
         {{"large-v2", "0f4c8e34f21cf1a914c59d8b3ce882345ad349d6", 0},
          {"large-v2-q5_0", "00e39f2196344e901b3a2bd5814807a769bd1630", 0}},
         {{10, 12}, {13, 17}, {16, 11}, {16, 12}, {16, 13}, {17, 15}, {17, 16}, {18, 4},
          {18, 11}, {18, 19}, {19, 11}, {21, 2}, {21, 3}, {22, 3}, {22, 9}, {22, 12},
          {23, 5}, {23, 7}, {23, 13}, {25, 5}, {26, 1}, {26, 12}, {27, 15}},
         {}},
        {"large-v3", {"large"}, dims(kVocabV3, 1280, 20, 32, 32, 128),
         {{"large-v3", "ad82bf6a9043ceed055076d0fd39f5f186ff8062", 0},
          {"large-v3-q5_0", "e6e2ed78495d403bef4b7cff42ef4aaadcfea8de", 0}},
         {{7, 0}, {10, 17}, {12, 18}, {13, 12}, {16, 1}, {17, 14}, {19, 11}, {21, 4}, {24, 1},
          {25, 6}},
         {}},
        {"large-v3-turbo", {"turbo"}, dims(kVocabV3, 1280, 20, 32, 4, 128),
         {{"large-v3-turbo", "4af2b29d7ec73d781377bfd1758ca957a807e941", 0},
          {"large-v3-turbo-q5_0", "e050f7970618a659205450ad97eb95a18d69c9ee", 0}},
         {{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}},
         large_v3_turbo_repo()},
    };
    return table;
}

const Checkpoint* find_checkpoint(std::string_view name) {
    for (const Checkpoint& c : released_checkpoints()) {
        if (c.name == name) return &c;
        for (std::string_view alias : c.aliases)
            if (alias == name) return &c;
    }
    return nullptr;
}

std::string_view resolve_checkpoint_alias(std::string_view name) {
    for (const Checkpoint& c : released_checkpoints())
        for (std::string_view alias : c.aliases)
            if (alias == name) return c.name;
    return name;
}

}  // namespace olvadin::speech
