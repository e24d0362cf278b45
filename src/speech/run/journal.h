// Journals of transcription runs. After every 30 s window the long-form loop appends what the
// window produced and the state the next window starts from, synced to disk, so that a run
// that dies (a closed lid, a flat battery, a kill) is taken up again after its last complete
// window by the next run of the same file, with exactly the result an uninterrupted run gives.
//
// One file per run in the cache folder (journal/<64 hex digits>.journal), named by a hash of
// everything that decides the result: the audio file (size, modification time, its first and
// last MiB), the model file's SHA-256, the decoding options, how the network computes, and
// the versions of the engine and of the libraries that decode and compute. Nothing read back
// is trusted: every record carries its length and a CRC-32, a torn last record is ignored, and
// anything else odd sets the file aside (renamed, not deleted) so the run starts from zero.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "speech/device.h"
#include "speech/errors.h"
#include "speech/transcription.h"
#include "speech/run/window_source.h"

namespace olvadin::speech {

// The journal could not be read, written or placed; the message says what and where.
class JournalError : public Error {
public:
    using Error::Error;
};

// user_cache_folder() / "journal"; nullopt when there is no home folder to put it in.
std::optional<std::filesystem::path> default_journal_folder();

// One window as the journal keeps it: what it produced, and the loop's state after it.
struct JournalWindow {
    std::vector<Segment> segments;       // as the stream yields them, on the recording's timeline
    int64_t seek_frames = 0;             // first mel frame of the next window
    int64_t windows = 0;                 // windows decoded so far, silent ones included
    uint64_t prompt_reset_since = 0;     // where the next prompt starts among all tokens so far
    double last_speech_timestamp_s = 0;  // where word timing last saw speech end
};

// What a run's result depends on besides the audio file, the model file and the engine itself.
struct JournalSetup {
    std::filesystem::path folder;      // where journals live (created when missing)
    std::filesystem::path audio_file;  // the recording, as the run opens it
    std::filesystem::path model_file;  // the file the network's weights came from
    TranscribeOptions options;         // journal_folder is not part of the key
    ComputeForms forms;                // how the network computes on this CPU
    int n_vocab = 0;                   // token ids read back must lie below it
};

class RunJournal {
public:
    struct Opening {
        std::unique_ptr<RunJournal> journal;  // null: this run is not journaled
        std::vector<JournalWindow> windows;   // an interrupted run's complete windows, in order
        std::optional<AudioFacts> audio;      // what its readings of the recording found
        std::vector<std::string> problems;    // sentences for the user (a journal set aside, ...)
    };

    // Takes up the run's journal or starts a new one, after removing journals older than 30
    // days and those of recordings that are gone or changed. Trouble with journals is not a
    // failure of the run: it is told in `problems`, and the run goes on without one.
    static Opening open(const JournalSetup& setup);

    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // Keeps what the readings of the recording found, so that a run taking this one up need
    // not read it through again; only before the first window. Throws JournalError when it
    // cannot; the file then still reads back as before.
    void append_audio(const AudioFacts& facts);

    // Appends one window and syncs it to disk. Throws JournalError when it cannot; the file
    // then still reads back to the window before.
    void append(const JournalWindow& window);

    // The run's result is kept elsewhere now: the journal goes. Throws JournalError when the
    // file cannot be removed.
    void remove();

    const std::filesystem::path& path() const { return path_; }

private:
    RunJournal(std::filesystem::path path, platform::File file, uint64_t size, uint32_t next_index);
    void cut_back() noexcept;

    std::filesystem::path path_;
    platform::File file_;    // open and locked while the run lives
    uint64_t size_ = 0;      // bytes of complete records
    uint32_t next_index_ = 0;
};

// The pieces underneath, for the tests and the fuzzer.
namespace journal_detail {

using KeyDigest = std::array<unsigned char, 32>;

// The journal file's text key and its SHA-256, for a setup. Reads the audio file's ends and the
// model's checksum (memoised in setup.folder, so the model is hashed once per file).
// Throws JournalError when a file cannot be read.
std::string key_text(const JournalSetup& setup);
KeyDigest key_digest(std::string_view key_text);

// What a journal says of itself in its first record.
struct JournalHeader {
    KeyDigest key{};
    std::string audio_path;    // UTF-8, absolute: the sweep looks for the recording there
    uint64_t audio_size = 0;   // the recording as it was: a journal of a changed one is swept
    int64_t audio_mtime_ns = 0;
};

// The bytes of a new journal: the file's signature and its header record.
std::string header_bytes(const JournalHeader& header);
// The header at the start of a journal's bytes; nullopt when it does not read.
std::optional<JournalHeader> read_header(std::string_view bytes);
// One window's record.
std::string window_record(uint32_t index, const JournalWindow& window);
// The record of what the readings found, which may follow the header.
std::string audio_record(const AudioFacts& facts);

struct ReadBack {
    std::vector<JournalWindow> windows;  // complete windows, in order
    uint64_t good_bytes = 0;   // where the readable part ends (0: nothing usable, start anew)
    std::string problem;       // why the file must be set aside; empty when it reads back
    std::optional<AudioFacts> audio;     // when the journal keeps them
};

// Reads a journal's bytes for `key`. A torn end (a record cut short, or one failing its check
// with nothing but zeros after it) is left out; anything else odd is a problem.
ReadBack read_journal(std::string_view bytes, const KeyDigest& key, int n_vocab);

}  // namespace journal_detail

}  // namespace olvadin::speech
