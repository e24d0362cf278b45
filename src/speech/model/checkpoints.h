// The released Whisper checkpoints, one row each: what the store, the word timing and the
// test models know about them. A new checkpoint is one more row in checkpoints.cpp.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "speech/model/ggml_file.h"

namespace olvadin::speech {

struct AlignmentHead {
    int layer = 0;  // decoder block, 0-based
    int head = 0;   // cross-attention head within that block, 0-based

    bool operator==(const AlignmentHead&) const = default;
};

// One published ggml file of a checkpoint: ggml-<name>.bin.
struct CheckpointFile {
    std::string_view name;  // "large-v3", "large-v3-q5_0", "small.en-tdrz", ...
    std::string_view sha1;  // published SHA-1, lower-case hex
    uint64_t bytes = 0;     // exact file size; 0 where none is published
};

// One file of a checkpoint in its publisher's repository (Hugging Face's transformers layout).
struct RepoFile {
    std::string_view name;    // "config.json", "model.safetensors", ...
    uint64_t bytes = 0;       // exact size
    std::string_view sha256;  // lower-case hex
};

// The publisher's own repository of a checkpoint on the model hub, pinned to one commit.
struct PublisherRepo {
    std::string_view repo;         // "openai/whisper-small"; empty where none is served to us
    std::string_view revision;     // the commit the sizes and sums were taken from
    std::vector<RepoFile> files;   // what the engine reads; the weights last
};

struct Checkpoint {
    std::string_view name;                // "tiny", "base.en", "large-v3-turbo", ...
    std::vector<std::string_view> aliases;  // other names users give it ("large", "turbo")
    HParams dims;                         // header of the published file (ftype 1, f16)
    std::vector<CheckpointFile> files;    // the published ggml files, the f16 one first
    std::vector<AlignmentHead> heads;     // measured word-timing heads, in stacking order
    PublisherRepo publisher;              // the publisher's files, where they are served
};

// Every released checkpoint, oldest size first.
const std::vector<Checkpoint>& released_checkpoints();

// The checkpoint called `name` or known by that alias; nullptr otherwise. File variants
// ("large-v3-q5_0") are not checkpoint names.
const Checkpoint* find_checkpoint(std::string_view name);

// The checkpoint name an alias stands for; any other name is returned as it is.
std::string_view resolve_checkpoint_alias(std::string_view name);

}  // namespace olvadin::speech
