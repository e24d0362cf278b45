// SHA-1 and SHA-256 from the system's own cryptography (OpenSSL's libcrypto on Linux, BCrypt
// on Windows): both use the CPU's hash instructions where it has them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace olvadin::platform {

enum class HashKind { sha1, sha256 };

class Hasher {
public:
    // Throws OsError when the system cannot provide the hash.
    explicit Hasher(HashKind kind);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void add(const void* data, size_t n);
    // The digest of everything added; the hasher is used up.
    std::vector<unsigned char> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lower-case hexadecimal of bytes.
std::string hex(const std::vector<unsigned char>& bytes);

}  // namespace olvadin::platform
