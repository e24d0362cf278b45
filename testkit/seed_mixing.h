// Seeds for the random-weight generators: one independent stream per tensor name and chunk, so
// a model's values do not depend on the order or the threads that draw them.
#pragma once

#include <cstdint>
#include <string>

namespace olvadin::speech::testkit {

// A 64-bit mixer (the splitmix64 finaliser): nearby inputs give unrelated outputs.
inline uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// FNV-1a of a tensor's name.
inline uint64_t name_hash(const std::string& s) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

}  // namespace olvadin::speech::testkit
