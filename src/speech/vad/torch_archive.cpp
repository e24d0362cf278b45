#include "speech/vad/torch_archive.h"

#include <zip.h>

#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

namespace olvadin::speech::vad {

namespace {

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ZipErrorFini {
    void operator()(zip_error_t* error) const { zip_error_fini(error); }
};

// What is wrong with the zip, in words; libzip's own text for the rarer cases.
std::string reason_of(zip_error_t* error) {
    switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOZIP: return "zip 形式ではありません";
    case ZIP_ER_INCONS: return "zip の目次と中身が合いません";
    case ZIP_ER_CRC: return "CRC が合いません";
    case ZIP_ER_EOF: return "途中で終わっています";
    case ZIP_ER_COMPNOTSUPP: return "対応していない圧縮方式です";
    case ZIP_ER_COMPRESSED_DATA: return "圧縮データが壊れています";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD: return "暗号化されています";
    case ZIP_ER_MEMORY: return "メモリが足りません";
    default: return zip_error_strerror(error);
    }
}

}  // namespace

struct TorchArchive::Zip {
    std::string bytes;  // what the archive reads from; outlives it (declared first)
    std::unique_ptr<zip_t, ZipDiscard> archive;

    zip_int64_t locate(const std::string& name) const {
        return zip_name_locate(archive.get(), name.c_str(), ZIP_FL_ENC_RAW);
    }

    // Uncompressed size of the entry as the zip's directory states it, checked against the bytes
    // actually present: stored data is as long as it says, and deflate cannot expand data more
    // than about 1032 times. Whatever is allocated for an entry is bounded by that.
    int64_t size_of(zip_int64_t index, const std::string& name) const {
        zip_stat_t st;
        zip_stat_init(&st);
        constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
            (st.valid & kNeeded) != kNeeded)
            throw TorchArchiveError(name + " の大きさを読めません: " + reason_of(zip_get_error(archive.get())));
        if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
            throw TorchArchiveError(name + " の圧縮方式 " + std::to_string(st.comp_method) +
                                    " は読みません（無圧縮と deflate だけを読みます）");
        const zip_uint64_t most = st.comp_method == ZIP_CM_STORE ? st.comp_size : st.comp_size * 1032 + 64;
        if (st.comp_size > bytes.size() || st.size > most || st.size > static_cast<zip_uint64_t>(kMaxArchiveBytes))
            throw TorchArchiveError(name + " が " + std::to_string(st.size) + " バイトあると書かれていますが、アーカイブの " +
                                    std::to_string(st.comp_size) + " バイトからは作れません");
        return static_cast<int64_t>(st.size);
    }

    std::optional<int64_t> size_of(const std::string& name) const {
        const zip_int64_t index = locate(name);
        if (index < 0) return std::nullopt;
        return size_of(index, name);
    }

    // The whole entry, which must be `expected` bytes (and no more than max_bytes when expected
    // is -1). The size is checked before anything is allocated; reading to the end makes libzip
    // check the CRC.
    std::string read(const std::string& name, int64_t expected, int64_t max_bytes = -1) const {
        const zip_int64_t index = locate(name);
        if (index < 0) throw TorchArchiveError(name + " がアーカイブにありません");
        const int64_t size = size_of(index, name);
        if (expected >= 0 && size != expected)
            throw TorchArchiveError(name + " は " + std::to_string(size) + " バイトですが、" +
                                    std::to_string(expected) + " バイトのはずです");
        if (expected < 0 && size > max_bytes)
            throw TorchArchiveError(name + " が " + std::to_string(size) + " バイトあります（上限 " +
                                    std::to_string(max_bytes) + " バイト）");
        std::unique_ptr<zip_file_t, ZipFileClose> file(
            zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
        if (!file) throw TorchArchiveError(name + " を開けません: " + reason_of(zip_get_error(archive.get())));
        std::string out(static_cast<size_t>(size), '\0');
        int64_t done = 0;
        char extra;
        for (;;) {
            const bool tail = done == size;
            const zip_int64_t n =
                tail ? zip_fread(file.get(), &extra, 1)
                     : zip_fread(file.get(), out.data() + done, static_cast<zip_uint64_t>(size - done));
            if (n < 0) throw TorchArchiveError(name + " を読めません: " + reason_of(zip_file_get_error(file.get())));
            if (tail) {
                if (n != 0) throw TorchArchiveError(name + " が目次に書かれた " + std::to_string(size) + " バイトより長いです");
                return out;
            }
            if (n == 0)
                throw TorchArchiveError(name + " が " + std::to_string(done) + " バイトで終わっています（" +
                                        std::to_string(size) + " バイトのはずです）");
            done += n;
        }
    }
};

TorchArchive TorchArchive::open(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) throw TorchArchiveError("ファイルを開けません");
    const std::streamoff size = in.tellg();
    if (size < 0) throw TorchArchiveError("ファイルの大きさがわかりません");
    if (size > kMaxArchiveBytes)
        throw TorchArchiveError("ファイルが " + std::to_string(size) + " バイトあります（上限 " +
                                std::to_string(kMaxArchiveBytes) + " バイト）");
    std::string bytes(static_cast<size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), size)) throw TorchArchiveError("ファイルを読めません");
    return TorchArchive(std::move(bytes));
}

TorchArchive::TorchArchive(std::string bytes) : zip_(std::make_unique<Zip>()) {
    zip_->bytes = std::move(bytes);
    zip_error_t error_storage;
    zip_error_init(&error_storage);
    const std::unique_ptr<zip_error_t, ZipErrorFini> error(&error_storage);
    zip_source_t* source = zip_source_buffer_create(zip_->bytes.data(), zip_->bytes.size(), 0, error.get());
    if (!source) throw TorchArchiveError("zip を読めません: " + reason_of(error.get()));
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, error.get());
    if (!archive) {
        zip_source_free(source);  // still ours when the open failed
        throw TorchArchiveError("zip を開けません: " + reason_of(error.get()));
    }
    zip_->archive.reset(archive);

    // The archive's folder is the first entry's, as LibTorch's own reader takes it.
    const char* first = zip_get_num_entries(archive, 0) > 0 ? zip_get_name(archive, 0, ZIP_FL_ENC_RAW) : nullptr;
    const std::string_view first_name = first ? first : "";
    const size_t slash = first_name.find('/');
    if (slash == std::string_view::npos || slash == 0)
        throw TorchArchiveError("zip の最初の項目がフォルダーの中にありません（TorchScript のアーカイブではありません）");
    prefix_ = std::string(first_name.substr(0, slash + 1));

    // Files without it are little-endian, like every file LibTorch writes on today's machines.
    if (zip_->size_of(prefix_ + "byteorder")) {
        const std::string order = zip_->read(prefix_ + "byteorder", -1, 16);
        if (order != "little")
            throw TorchArchiveError("byteorder が little ではありません（ビッグエンディアンのアーカイブは読みません）");
    }
    if (!zip_->size_of(prefix_ + "data.pkl"))
        throw TorchArchiveError("data.pkl がありません（TorchScript のアーカイブではありません）");
    const std::string pickle = zip_->read(prefix_ + "data.pkl", -1, kMaxTensorTableBytes);
    tensors_ = read_tensor_table(pickle, [this](const std::string& key) {
        return zip_->size_of(prefix_ + "data/" + key);
    });
}

TorchArchive::TorchArchive(TorchArchive&&) noexcept = default;
TorchArchive& TorchArchive::operator=(TorchArchive&&) noexcept = default;
TorchArchive::~TorchArchive() = default;

std::unique_ptr<FloatTensor> TorchArchive::read(const std::string& name) {
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) return nullptr;
    const TensorLocation& where = it->second;
    const std::string storage = zip_->read(prefix_ + "data/" + where.storage_key, where.storage_elements * 4);
    auto tensor = std::make_unique<FloatTensor>();
    tensor->shape = where.shape;
    tensor->values = gather_tensor(where, storage);
    return tensor;
}

}  // namespace olvadin::speech::vad
