#include "platform/digest.h"

#include <openssl/evp.h>

#include <system_error>

#include "platform/os_error.h"

namespace olvadin::platform {

struct Hasher::State {
    EVP_MD_CTX* context = nullptr;
};

namespace {
[[noreturn]] void fail(const char* what) {
    throw OsError(std::make_error_code(std::errc::not_supported), what);
}
}  // namespace

Hasher::Hasher(HashKind kind) : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    const EVP_MD* md = kind == HashKind::sha1 ? EVP_sha1() : EVP_sha256();
    if (!state_->context || EVP_DigestInit_ex(state_->context, md, nullptr) != 1) {
        EVP_MD_CTX_free(state_->context);
        fail("ハッシュ値の計算を始められません");
    }
}

Hasher::~Hasher() { EVP_MD_CTX_free(state_->context); }

void Hasher::add(const void* data, size_t n) {
    if (n && EVP_DigestUpdate(state_->context, data, n) != 1) fail("ハッシュ値を計算できません");
}

std::vector<unsigned char> Hasher::finish() {
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(state_->context, out.data(), &size) != 1) fail("ハッシュ値を計算できません");
    out.resize(size);
    return out;
}

}  // namespace olvadin::platform
