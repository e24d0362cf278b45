// One HTTP(S) transfer into a local file, hashing the bytes as they arrive. Internal to the
// model store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/digest.h"

#include "speech/store/model_store.h"

namespace olvadin::speech::store_detail {

enum class Digest { none, sha1, sha256 };

struct TransferRequest {
    std::string url;                    // http:// or https://; redirects are followed
    std::filesystem::path destination;  // created or truncated, unless resumed
    Digest digest = Digest::none;       // computed over the whole destination
    // Bytes already in the destination from a transfer cut short: only the rest is asked for
    // (an HTTP range), and these are hashed first. A server that sends the whole file instead
    // overwrites them.
    uint64_t resume_from = 0;
    uint64_t max_bytes = 0;             // a destination growing beyond this fails; 0: no limit of ours
    long connect_timeout_s = 15;        // connection phase only
    long low_speed_bytes_per_s = 1024;  // abandon a transfer slower than this ...
    long low_speed_time_s = 60;         // ... for this many seconds
};

struct TransferResult {
    uint64_t bytes = 0;      // bytes in the destination, the resumed ones too
    std::string digest_hex;  // lower-case hex; empty with Digest::none
    bool resumed = false;    // the server sent the rest; false: the whole file from its start
};

// Why a transfer failed, in Japanese, for the store to wrap into its own message.
class TransferFailure : public std::runtime_error {
public:
    explicit TransferFailure(const std::string& reason, long http_status = 0,
                             bool part_unusable = false)
        : std::runtime_error(reason), http_status(http_status), part_unusable(part_unusable) {}
    long http_status;  // the server's error status (>= 400), else 0
    // The bytes to resume from do not fit what the server has (it refused the range, or
    // answered another one): a transfer from the start may still succeed.
    bool part_unusable;
};

// Fails with TransferFailure on connection problems, HTTP status >= 400, a short body, a stall
// or a write error. An exception thrown by `progress` aborts the transfer and is rethrown as
// it is. The destination may hold partial data afterwards; the caller removes or resumes it.
// `progress` is told the bytes in the destination of the file's whole size (0 when unknown).
TransferResult download_to_file(const TransferRequest& request, const DownloadProgress& progress);

// Adds the file's first `limit` bytes (all of them by default) to `hasher` and returns how many
// it added: fewer than `limit` only when the file is shorter. nullopt, with `ec`, when it cannot
// be opened or read; the hasher's own OsError passes through.
std::optional<uint64_t> hash_file(const std::filesystem::path& path, platform::Hasher& hasher, std::error_code& ec,
                                  uint64_t limit = std::numeric_limits<uint64_t>::max());

// The digest of a file already on disk, lower-case hex; empty when it cannot be read.
std::string file_digest_hex(const std::filesystem::path& path, Digest digest);

}  // namespace olvadin::speech::store_detail
