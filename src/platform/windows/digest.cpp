/*
 * Computes SHA-1 and SHA-256 digests with Windows' CNG library. A Hasher makes its hash object
 * from a provider shared by the whole process, takes data through any number of add() calls, and
 * gives the digest once through finish(), after which the object accepts no more data. Failed
 * calls become OsError through fail().
 */
#include "platform/digest.h"

#include "platform/windows/win32.h"
#include <bcrypt.h>

#include <string>
#include <system_error>

#include "platform/os_error.h"

namespace olvadin::platform {

struct Hasher::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned long size = 0;
};

namespace {
[[noreturn]] void fail(const char* what, NTSTATUS status) {
    throw OsError(std::error_code(static_cast<int>(status), std::system_category()),
                  std::string(what) + " (NTSTATUS " + std::to_string(static_cast<unsigned long>(status)) + ")");
}
// One provider per algorithm for the whole process: opening one costs far more than a hash.
BCRYPT_ALG_HANDLE provider(HashKind kind) {
    static const auto open = [](const wchar_t* name) {
        BCRYPT_ALG_HANDLE handle = nullptr;
        const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, name, nullptr, 0);
        if (status < 0) fail("ハッシュ値の計算を始められません", status);
        return handle;
    };
    if (kind == HashKind::sha1) {
        // Opened at the first request for this kind, by one thread while others wait; if open()
        // throws, the next call tries again.
        static const BCRYPT_ALG_HANDLE sha1 = open(BCRYPT_SHA1_ALGORITHM);
        return sha1;
    }
    static const BCRYPT_ALG_HANDLE sha256 = open(BCRYPT_SHA256_ALGORITHM);
    return sha256;
}

}  // namespace

Hasher::Hasher(HashKind kind) : state_(std::make_unique<State>()) {
    const BCRYPT_ALG_HANDLE algorithm = provider(kind);
    // Digest length in bytes; finish() must hand BCryptFinishHash() a buffer of exactly this size.
    state_->size = kind == HashKind::sha1 ? 20 : 32;
    const NTSTATUS status = BCryptCreateHash(algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
    if (status < 0) fail("ハッシュ値の計算を始められません", status);
}

Hasher::~Hasher() {
    if (state_->hash) BCryptDestroyHash(state_->hash);
}

void Hasher::add(const void* data, size_t n) {
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (n > 0) {
        // The library takes a 32-bit length, so large input goes in pieces of at most 1 GiB: 2 GiB
        // + 5 bytes makes three calls, the last with 5.
        const auto part = static_cast<unsigned long>(n < (1ul << 30) ? n : (1ul << 30));
        const NTSTATUS status = BCryptHashData(state_->hash, bytes, part, 0);
        if (status < 0) fail("ハッシュ値を計算できません", status);
        bytes += part;
        n -= part;
    }
}

std::vector<unsigned char> Hasher::finish() {
    std::vector<unsigned char> out(state_->size);
    const NTSTATUS status = BCryptFinishHash(state_->hash, out.data(), state_->size, 0);
    if (status < 0) fail("ハッシュ値を計算できません", status);
    return out;
}

}  // namespace olvadin::platform
