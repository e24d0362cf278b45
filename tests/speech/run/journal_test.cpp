// Journals of runs on the micro model: a run interrupted after any window and taken up again
// gives exactly the uninterrupted result; what decides the result keys the journal; damaged
// journals are set aside; old ones are swept; trouble with the journal never stops a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "speech/engine/engine.h"
#include "speech/run/journal.h"
#include "fixtures.h"
#include "platform/files.h"
#include "platform/process.h"

namespace olvadin::speech {
namespace {

namespace fs = std::filesystem;
using olvadin::testing::ScratchDir;
using olvadin::testing::copy_fixture;
using olvadin::testing::fixture;
using olvadin::testing::read_file;
using olvadin::testing::sorted_file_names;

// The model is a function-local static, loaded on the first call and shared by the tests after
// that, so the load is paid for once. Tests call OLVADIN_REQUIRE_FIXTURES() before they get here,
// because the load needs the model file on disk.
WhisperModel& micro() {
    static std::unique_ptr<WhisperModel> model =
        WhisperModel::load(fixture("whisper/micro-f16.bin").string(), "cpu", "float32");
    return *model;
}

// Without the fallback's retries, which cost most of the time on random weights; the second
// recording keeps them, so its sampler's state crosses the interruptions too.
TranscribeOptions plain_options() {
    TranscribeOptions o;
    o.beam_size = 5;
    // Word timestamps stay on so that expect_same_segments has word times and probabilities to
    // compare, not just segment texts.
    o.word_timestamps = true;
    o.vad_filter = false;
    o.temperature_fallback = false;
    return o;
}

TranscribeOptions filtered_options() {
    // Built on plain_options(), so beam size and word timestamps stay equal and the two recordings
    // differ only in the voice filter and the fallback.
    TranscribeOptions o = plain_options();
    o.temperature_fallback = true;
    o.vad_filter = true;
    o.vad_model_path = fixture("engine-facts/silero_vad_v6.2.1.jit").string();
    return o;
}

struct Outcome {
    std::vector<Segment> segments;
    JournalReport journal;
    int windows = 0;  // decoded by this run
    double reading_s = 0;  // spent reading the recording through before the first window
};

// Drains the stream and only then reads the timings and the journal report, so both cover the
// whole run. With `forget` true the finished run's journal is removed; a test that wants to look
// at what the run leaves in the folder passes false.
Outcome run_all(WhisperModel& model, const fs::path& audio, const TranscribeOptions& o,
            bool forget = true) {
    auto stream = model.transcribe(audio.string(), o);
    Outcome r;
    while (auto s = stream->next()) r.segments.push_back(std::move(*s));
    r.windows = stream->timings().windows;
    // Both parts of the work done before the first window are added up: decoding the audio and
    // running the voice filter. A run that takes both results from its journal shows exactly 0
    // here.
    r.reading_s = stream->timings().decode_audio_s + stream->timings().vad_s;
    if (forget) stream->forget_journal();
    r.journal = stream->info().journal;
    return r;
}

// Decodes at least `windows` windows, then drops the stream the way a killed process leaves
// its journal (every window is on disk as soon as it is decoded). Returns the windows decoded.
int interrupt_after(WhisperModel& model, const fs::path& audio, const TranscribeOptions& o,
                    int windows) {
    auto stream = model.transcribe(audio.string(), o);
    // The count is tested before next(), and next() hands out one segment at a time, so a single
    // call may decode several windows when some of them yield no segment. That is why callers
    // compare with the returned number. If the recording ends first, the loop stops with fewer
    // windows than asked for.
    while (stream->timings().windows < windows && stream->next()) {
    }
    // forget_journal() is not called on this path, so the journal file is still in the folder once
    // the stream is destroyed on return.
    return stream->timings().windows;
}

// Comparing bit patterns is stricter than ==: 0.0 and -0.0 count as different, while two NaNs with
// the same bits count as equal. Float arguments widen to double without loss, so the same helper
// serves both types.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// The size assertions come before the indexing they protect, for the segments as well as for each
// segment's words. A failed ASSERT leaves only this function, so the calling test carries on and
// can report further differences.
void expect_same_segments(const std::vector<Segment>& got, const std::vector<Segment>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Segment& a = got[i];
        const Segment& b = want[i];
        EXPECT_EQ(a.text, b.text);
        EXPECT_EQ(a.tokens, b.tokens);
        EXPECT_TRUE(same_bits(a.start_s, b.start_s) && same_bits(a.end_s, b.end_s))
            << a.start_s << "-" << a.end_s << " vs " << b.start_s << "-" << b.end_s;
        EXPECT_TRUE(same_bits(a.avg_logprob, b.avg_logprob) &&
                    same_bits(a.compression_ratio, b.compression_ratio) &&
                    same_bits(a.no_speech_prob, b.no_speech_prob) &&
                    same_bits(a.temperature, b.temperature));
        ASSERT_EQ(a.words.size(), b.words.size());
        for (size_t k = 0; k < a.words.size(); ++k) {
            EXPECT_EQ(a.words[k].text, b.words[k].text);
            EXPECT_TRUE(same_bits(a.words[k].start_s, b.words[k].start_s) &&
                        same_bits(a.words[k].end_s, b.words[k].end_s) &&
                        same_bits(a.words[k].probability, b.words[k].probability))
                << "word " << k;
        }
    }
}

// Lists matching files in the order sorted_file_names gives. The strict size test keeps the
// subtraction from wrapping around on short names and also skips a file named just like the
// suffix. For "a.journal" and ".journal" the comparison starts at position 9 - 8 = 1.
std::vector<fs::path> files_ending(const fs::path& folder, const std::string& suffix) {
    std::vector<fs::path> out;
    for (const std::string& name : sorted_file_names(folder))
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(folder / name);
    return out;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a caller can read it or start a run on it straight away.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Offsets where each record of a journal starts (the header record first), and the end.
std::vector<size_t> record_offsets(const std::string& bytes) {
    std::vector<size_t> at;
    // Twelve bytes precede the first record. Each record then has 8 bytes in front of its payload,
    // the first four of them holding the payload's length. A payload of 100 bytes in the first
    // record puts the second one at 12 + 8 + 100 = 120.
    size_t p = 12;
    while (p + 8 <= bytes.size()) {
        at.push_back(p);
        uint32_t length = 0;
        // The length is little-endian: bytes 2C 01 00 00 give 44 + 256 = 300. The cast to uint8_t
        // comes first because a plain char may be signed, and a byte of 0x80 or more would
        // otherwise fill the upper bits with ones.
        for (int i = 0; i < 4; ++i) length |= uint32_t{static_cast<uint8_t>(bytes[p + i])} << (8 * i);
        p += 8 + length;
    }
    // The final entry is where the last record ends by its own length field. It equals the file
    // size only when the journal is complete, which the caller asserts before relying on the
    // offsets.
    at.push_back(p);
    return at;
}

// The options are held as a function pointer, so the fixture lookup in filtered_options() runs
// inside the test, after the fixture check, and not while the kRecordings table is being
// initialized.
struct Recording {
    const char* name;
    const char* audio;
    TranscribeOptions (*options)();
};

const Recording kRecordings[] = {
    {"40 s of speech, beam 5, words", "whisper/speech-40s.wav", plain_options},
    {"the meeting through the voice filter, with the fallback", "audio/meeting-ja.wav", filtered_options},
};

// Interrupted after each window in turn, and once more after the run was taken up: always
// the uninterrupted run's segments, bit for bit, and only the missing windows are decoded.
TEST(RunJournal, ResumesExactlyAfterAnyWindow) {
    OLVADIN_REQUIRE_FIXTURES();
    for (const Recording& rec : kRecordings) {
        SCOPED_TRACE(rec.name);
        const fs::path audio = fixture(rec.audio);
        // The reference is made without setting a journal folder, so the resumed runs are measured
        // against a run that had nothing to take up.
        const Outcome reference = run_all(micro(), audio, rec.options());
        ASSERT_GE(reference.windows, 2) << "the recording must need several windows";

        // The bound is inclusive. In the last round all windows are on disk before the
        // interruption, so the resumed run must decode none and still return the full result. With
        // three windows the resumed runs decode 2, 1 and 0 when each interruption lands exactly on
        // k.
        for (int k = 1; k <= reference.windows; ++k) {
            SCOPED_TRACE("interrupted after window " + std::to_string(k));
            ScratchDir journal;
            TranscribeOptions o = rec.options();
            o.journal_folder = journal.path();
            // `done` may be larger than k, so the expectations below count from what was really
            // decoded.
            const int done = interrupt_after(micro(), audio, o, k);
            ASSERT_EQ(files_ending(journal.path(), ".journal").size(), 1u);

            const Outcome resumed = run_all(micro(), audio, o);
            EXPECT_EQ(resumed.journal.windows_resumed, done);
            EXPECT_EQ(resumed.windows, reference.windows - done);
            EXPECT_EQ(resumed.reading_s, 0.0) << "the journal keeps what the first readings found";
            EXPECT_GT(resumed.journal.resumed_at_s, 0.0);
            // The streamed message is evaluated only when the expectation fails, which means the
            // list has an entry; that makes problems[0] valid here.
            EXPECT_TRUE(resumed.journal.problems.empty()) << resumed.journal.problems[0];
            expect_same_segments(resumed.segments, reference.segments);
            EXPECT_TRUE(files_ending(journal.path(), ".journal").empty()) << "a finished run keeps its journal";
        }
    }
}

TEST(RunJournal, ResumesARunThatWasItselfResumed) {
    OLVADIN_REQUIRE_FIXTURES();
    const fs::path audio = fixture("whisper/speech-40s.wav");
    const Outcome reference = run_all(micro(), audio, plain_options());
    // Three windows are the minimum for this test: one for the first run, one for the second, and
    // at least one left for the third to decode.
    ASSERT_GE(reference.windows, 3);
    ScratchDir journal;
    TranscribeOptions o = plain_options();
    o.journal_folder = journal.path();
    ASSERT_EQ(interrupt_after(micro(), audio, o, 1), 1);
    {
        // The braces end the second stream before the third run starts. A stream that is still
        // alive holds the journal, and the third run would then report a problem in place of
        // resuming.
        auto second = micro().transcribe(audio.string(), o);
        EXPECT_EQ(second->info().journal.windows_resumed, 1);
        // timings().windows counts what this stream decodes itself, so it starts at 0 although one
        // window was resumed. The loop first passes through the journaled segments and then
        // decodes one new window, which brings the journal to 1 + 1 = 2.
        while (second->timings().windows < 1 && second->next()) {
        }
    }
    const Outcome third = run_all(micro(), audio, o);
    EXPECT_EQ(third.journal.windows_resumed, 2);
    expect_same_segments(third.segments, reference.segments);
}

// Read window by window, a resumed run gives the interrupted run's segments at once, before
// it decodes anything, and places them where it takes up the work.
TEST(RunJournal, ResumedSegmentsComeAsOneWindow) {
    OLVADIN_REQUIRE_FIXTURES();
    const fs::path audio = fixture("whisper/speech-40s.wav");
    std::vector<Segment> reference;
    std::vector<size_t> per_window;
    // The stream lives in the loop's init part and so outlasts each window taken from it. Windows
    // without segments are recorded too, as a 0 in per_window, which keeps the index equal to the
    // window number.
    for (auto stream = micro().transcribe(audio.string(), plain_options()); auto w = stream->next_window();) {
        per_window.push_back(w->segments.size());
        reference.insert(reference.end(), w->segments.begin(), w->segments.end());
    }
    ASSERT_GE(per_window.size(), 3u);
    ScratchDir journal;
    TranscribeOptions o = plain_options();
    o.journal_folder = journal.path();
    ASSERT_EQ(interrupt_after(micro(), audio, o, 2), 2);

    auto stream = micro().transcribe(audio.string(), o);
    ASSERT_EQ(stream->info().journal.windows_resumed, 2);
    std::optional<WindowSegments> w = stream->next_window();
    ASSERT_TRUE(w);
    // Still zero after the first next_window(): the group came out of the journal, with no
    // decoding behind it.
    EXPECT_EQ(stream->timings().windows, 0);
    EXPECT_EQ(w->decoded_to_s, stream->info().journal.resumed_at_s);
    // The two interrupted windows arrive merged, so their counts add up: with 4 and 3 segments in
    // the uninterrupted run, this group holds 7.
    EXPECT_EQ(w->segments.size(), per_window[0] + per_window[1]);
    std::vector<Segment> segments;
    // `w` already holds the resumed group, so the loop appends before it advances; calling
    // next_window() first would lose that group.
    for (; w; w = stream->next_window()) segments.insert(segments.end(), w->segments.begin(), w->segments.end());
    expect_same_segments(segments, reference);
}

// Anything that changes the result gives another journal; the same model bytes under another
// name, or another thread count, do not.
TEST(RunJournal, WhatDecidesTheResultKeysTheJournal) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir dir, journal;
    // The audio is copied because the end of this test rewrites it and changes its modification
    // time, which must not happen to the shared fixture.
    const fs::path audio = copy_fixture("whisper/speech-40s.wav", dir.path());
    const fs::path same_model = copy_fixture("whisper/micro-f16.bin", dir.path(), "renamed.bin");
    const fs::path changed_model = copy_fixture("whisper/micro-f16.bin", dir.path(), "changed.bin");
    {
        // The low byte of the last half-precision weight: a different model that still loads.
        std::fstream f(changed_model, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(-2, std::ios::end);
        const char byte = static_cast<char>(f.get() ^ 1);
        // Reading one byte moved the file position on by one, so it is set back before the write.
        // A file stream also needs a repositioning between a read and a write that follows it.
        f.seekp(-2, std::ios::end);
        f.put(byte);
    }
    const std::unique_ptr<WhisperModel> renamed = WhisperModel::load(same_model.string(), "cpu", "float32");
    const std::unique_ptr<WhisperModel> changed = WhisperModel::load(changed_model.string(), "cpu", "float32");
    const std::unique_ptr<WhisperModel> one_thread =
        WhisperModel::load(fixture("whisper/micro-f16.bin").string(), "cpu", "float32", ModelStore(), {}, 1);

    TranscribeOptions base = plain_options();
    base.journal_folder = journal.path();
    // Each case gets its own copy of `base` with one change applied, so a journal that is not
    // taken up can be blamed on that one option.
    const auto with = [&base](auto change) {
        TranscribeOptions o = base;
        change(o);
        return o;
    };
    struct Case {
        const char* what;
        // A borrowed pointer: the models belong to the unique_ptrs above or to micro(), and both
        // outlive the table.
        WhisperModel* model;
        TranscribeOptions options;
        bool resumes;
    };
    const Case cases[] = {
        {"beam 1", &micro(), with([](TranscribeOptions& o) { o.beam_size = 1; }), false},
        {"no word timestamps", &micro(), with([](TranscribeOptions& o) { o.word_timestamps = false; }), false},
        {"temperature fallback", &micro(), with([](TranscribeOptions& o) { o.temperature_fallback = true; }), false},
        {"no conditioning", &micro(), with([](TranscribeOptions& o) { o.condition_on_previous_text = false; }), false},
        {"voice filter", &micro(), with([](TranscribeOptions& o) {
             o.vad_filter = true;
             o.vad_model_path = fixture("engine-facts/silero_vad_v6.2.1.jit").string();
         }), false},
        {"English", &micro(), with([](TranscribeOptions& o) { o.language = "en"; }), false},
        {"one weight changed", changed.get(), base, false},
        {"the same model under another name", renamed.get(), base, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the folder keeps the counts exact. A case with another key leaves the base
        // journal behind; the next interrupt_after would resume its one window and decode a
        // second, and a resuming case would then report 2 windows where 1 is expected.
        for (const fs::path& p : files_ending(journal.path(), ".journal")) fs::remove(p);
        ASSERT_EQ(interrupt_after(micro(), audio, base, 1), 1);
        const Outcome r = run_all(*c.model, audio, c.options);
        EXPECT_EQ(r.journal.windows_resumed, c.resumes ? 1 : 0);
        // A journal with a different key is simply not this run's journal. It must not be reported
        // as trouble.
        EXPECT_TRUE(r.journal.problems.empty());
    }

    // Thread counts change no bit of the result, so a run stopped on every CPU and taken up on
    // one thread gives what an uninterrupted run gives.
    for (const fs::path& p : files_ending(journal.path(), ".journal")) fs::remove(p);
    const Outcome whole = run_all(micro(), audio, plain_options());
    ASSERT_EQ(interrupt_after(micro(), audio, base, 1), 1);
    const Outcome taken_up = run_all(*one_thread, audio, base);
    EXPECT_EQ(taken_up.journal.windows_resumed, 1);
    expect_same_segments(taken_up.segments, whole.segments);

    // The recording rewritten with the same bytes: a new modification time, another journal,
    // and the old one is swept as the journal of a recording that changed.
    for (const fs::path& p : files_ending(journal.path(), ".journal")) fs::remove(p);
    ASSERT_EQ(interrupt_after(micro(), audio, base, 1), 1);
    // The name is kept before the recording is touched, because the run below is expected to sweep
    // this file. at(0) throws if the interrupted run left no journal.
    const std::string old_journal = files_ending(journal.path(), ".journal").at(0).filename().string();
    const std::string bytes = read_file(audio);
    const auto written = fs::last_write_time(audio);
    write_bytes(audio, bytes);
    // The new time is set explicitly, five seconds later, so the test does not depend on how
    // finely the file system records times or on how fast the rewrite was.
    fs::last_write_time(audio, written + std::chrono::seconds(5));
    // forget is false so that the new journal stays on disk. Exactly one file under a different
    // name then shows both that a new journal was made and that the old one was swept.
    const Outcome r = run_all(micro(), audio, base, false);
    EXPECT_EQ(r.journal.windows_resumed, 0);
    const std::vector<fs::path> left = files_ending(journal.path(), ".journal");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].filename(), old_journal);
}

// A full journal, damaged in the ways a crash, a disk or a stranger can damage it.
TEST(RunJournal, TornEndsAreIgnoredAndDamageIsSetAside) {
    OLVADIN_REQUIRE_FIXTURES();
    const fs::path audio = fixture("whisper/speech-40s.wav");
    const Outcome reference = run_all(micro(), audio, plain_options());
    const int windows = reference.windows;

    ScratchDir journal, other;
    TranscribeOptions o = plain_options();
    o.journal_folder = journal.path();
    ASSERT_EQ(interrupt_after(micro(), audio, o, windows), windows);
    const fs::path path = files_ending(journal.path(), ".journal").at(0);
    const std::string whole = read_file(path);
    const std::vector<size_t> at = record_offsets(whole);
    // With three windows there are six offsets: at[0] the header, at[1] the facts, at[2] to at[4]
    // the windows, and at[5] the end. The damage below is aimed by these positions, so the layout
    // is asserted first.
    ASSERT_EQ(at.size(), static_cast<size_t>(windows) + 3) << "header, the readings' facts, windows, end";
    ASSERT_EQ(at.back(), whole.size());
    // The second to last offset is where the final window's record begins, since the last offset
    // is the end of the file.
    const size_t last = at[at.size() - 2];

    TranscribeOptions beam1 = plain_options();
    beam1.beam_size = 1;
    // A separate folder keeps this journal away from the one under test. Its content is well
    // formed and differs in its key, so planting it under the other file name tests the key check
    // and not the detection of broken bytes.
    beam1.journal_folder = other.path();
    ASSERT_EQ(interrupt_after(micro(), audio, beam1, 1), 1);
    const std::string foreign_key = read_file(files_ending(other.path(), ".journal").at(0));

    std::string flipped = whole;
    // Offset 20 lies past the record's 8 leading bytes, inside the payload. The records after this
    // one are untouched, so the damage cannot be taken for a torn end, and none of the windows may
    // be resumed.
    flipped[at[2] + 20] ^= 0x10;
    std::string flipped_facts = whole;
    flipped_facts[at[1] + 20] ^= 0x10;
    std::string zeroed = whole;
    // The file keeps its full length and only the last record turns to zeros, as when the size
    // reached the disk but the data did not.
    std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(last), zeroed.end(), '\0');
    std::string version = whole;
    version[8] = 2;
    // The table separates two outcomes. A journal that merely stops early, even inside its header
    // or at zero bytes, gives the windows before the break and no message. One whose content
    // contradicts itself or this run gives no windows, and the file is moved aside.
    struct Case {
        const char* what;
        std::string bytes;
        int resumed;
        bool set_aside;
    };
    const Case cases[] = {
        {"last record cut short", whole.substr(0, last + (whole.size() - last) / 2), windows - 1, false},
        {"last record never landed (zeros)", zeroed, windows - 1, false},
        {"only the header's first bytes", whole.substr(0, 5), 0, false},
        {"empty file", "", 0, false},
        {"a byte flipped in the first window", flipped, 0, true},
        {"a byte flipped in what the readings found", flipped_facts, 0, true},
        {"another format version", version, 0, true},
        {"not a journal at all", "これは途中経過ではありません\n", 0, true},
        {"another run's journal under this name", foreign_key, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases leave their .damaged files in the folder; removing them lets the checks
        // below count just this case's file.
        for (const fs::path& p : files_ending(journal.path(), ".damaged")) fs::remove(p);
        // The previous run_all has forgotten its journal, so this usually creates the file anew.
        // The same audio, model and options lead to the same journal name, which is why the next
        // run finds the planted bytes.
        write_bytes(path, c.bytes);
        const Outcome r = run_all(micro(), audio, o);
        EXPECT_EQ(r.journal.windows_resumed, c.resumed);
        expect_same_segments(r.segments, reference.segments);
        const std::vector<fs::path> aside = files_ending(journal.path(), ".damaged");
        if (c.set_aside) {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_file(aside[0]), c.bytes) << "set aside as it was";
            ASSERT_EQ(r.journal.problems.size(), 1u);
            // The message has to name the file that was set aside, so that a user can find it, and
            // to say that the run starts from the beginning.
            EXPECT_NE(r.journal.problems[0].find(aside[0].string()), std::string::npos) << r.journal.problems[0];
            EXPECT_NE(r.journal.problems[0].find("最初から"), std::string::npos) << r.journal.problems[0];
        } else {
            EXPECT_TRUE(aside.empty());
            EXPECT_TRUE(r.journal.problems.empty()) << r.journal.problems[0];
        }
    }
}

// The reader on every prefix of a real journal and with every single byte flipped: it never
// reads past its input, and whatever it accepts is the start of the real windows.
TEST(RunJournal, ReaderAcceptsOnlyTheStartOfWhatWasWritten) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir journal;
    TranscribeOptions o = plain_options();
    o.journal_folder = journal.path();
    // 99 is more windows than this recording needs, so the loop runs until the stream is exhausted
    // and the returned value is the full count.
    const int windows = interrupt_after(micro(), fixture("whisper/speech-40s.wav"), o, 99);
    const std::string whole = read_file(files_ending(journal.path(), ".journal").at(0));
    journal_detail::KeyDigest key{};
    // The key is taken from the journal itself: 12 bytes before the first record, 8 in front of
    // its payload, and one more payload byte put it at offset 21. Reading it back with this key
    // makes the key check pass, so the checks below concern the rest of the content.
    std::copy_n(whole.begin() + 12 + 8 + 1, key.size(), key.begin());
    constexpr int kVocab = 51865;

    const journal_detail::ReadBack full = journal_detail::read_journal(whole, key, kVocab);
    ASSERT_TRUE(full.problem.empty()) << full.problem;
    ASSERT_EQ(full.windows.size(), static_cast<size_t>(windows));
    // The accepted part reaches the very end, so no trailing bytes were left unread.
    EXPECT_EQ(full.good_bytes, whole.size());
    // Compares the position and the number of segments of each window, not their text. The size
    // check comes first because the loop indexes full.windows with r's indices. A result with no
    // windows passes, as the empty start.
    const auto is_start_of_full = [&](const journal_detail::ReadBack& r) {
        if (r.windows.size() > full.windows.size()) return false;
        for (size_t i = 0; i < r.windows.size(); ++i)
            if (r.windows[i].seek_frames != full.windows[i].seek_frames ||
                r.windows[i].segments.size() != full.windows[i].segments.size())
                return false;
        return true;
    };
    // Both ends are included: n = 0 is an empty journal and n = whole.size() the complete one. A
    // cut at any byte must read as a torn end, without a problem, and good_bytes may not exceed
    // what was passed in.
    for (size_t n = 0; n <= whole.size(); ++n) {
        const journal_detail::ReadBack r = journal_detail::read_journal(std::string_view(whole).substr(0, n), key, kVocab);
        ASSERT_TRUE(r.problem.empty()) << "a prefix of " << n << " bytes: " << r.problem;
        ASSERT_TRUE(is_start_of_full(r)) << n;
        ASSERT_LE(r.good_bytes, n);
    }
    for (size_t i = 0; i < whole.size(); ++i) {
        // A fresh copy per round keeps exactly one bit changed at a time.
        std::string bytes = whole;
        bytes[i] ^= 0x01;
        const journal_detail::ReadBack r = journal_detail::read_journal(bytes, key, kVocab);
        // Either outcome is acceptable for a given byte: a reported problem with no windows at
        // all, or a shorter but true start. What may not happen is a problem that still hands out
        // windows, or windows that differ from the real ones in position or segment count.
        ASSERT_TRUE((!r.problem.empty() && r.windows.empty()) || is_start_of_full(r)) << "byte " << i;
    }
}

// What the readings found comes back exactly, and only where reading the windows again stays
// inside the recording.
TEST(RunJournal, AudioFactsReadBackOnlyWhenTheyHoldTogether) {
    journal_detail::JournalHeader header;
    header.key[0] = 7;
    header.audio_path = "/m.wav";
    AudioFacts facts;
    // These numbers have to agree with each other. At 16000 samples a second the recording lasts
    // 60 s, and the stretches cover 0 to 20 s and 25 to 60 s. The 5 s gap between them is the one
    // silence in the report, 80000 samples starting at 20 s.
    facts.length = 16000 * 60;
    facts.stretches = {{0, 16000 * 20}, {16000 * 25, 16000 * 60}};
    // The first piece takes samples 16000 to 48000, inside the first stretch, and the second
    // 480000 to 488000, inside the second. Joined together they lie back to back: the second
    // starts at 0 + 32000, and 32000 + 8000 gives the 40000 in `samples`.
    facts.pieces = {{0, 16000, 32000}, {32000, 16000 * 30, 8000}};
    facts.mapped = true;
    facts.samples = 40000;
    facts.mel_maximum = 1.25f;
    facts.report.silence_stretches = 1;
    facts.report.inserted_silence_samples = 16000 * 5;
    facts.report.first_silence_s = 20;
    facts.report.read_stopped_s = 60;
    facts.report.read_stop_reason = "読めません";
    // Builds a journal in memory from a header and one facts record and reads it with the header's
    // own key, so a rejection can come only from the facts.
    const auto read = [&](const AudioFacts& f) {
        return journal_detail::read_journal(journal_detail::header_bytes(header) + journal_detail::audio_record(f),
                                            header.key, 100);
    };
    const journal_detail::ReadBack good = read(facts);
    ASSERT_TRUE(good.problem.empty()) << good.problem;
    ASSERT_TRUE(good.audio);
    // Comparing the serialized records checks everything audio_record writes in one go, bit for
    // bit, without a comparison for each field.
    EXPECT_EQ(journal_detail::audio_record(*good.audio), journal_detail::audio_record(facts));
    EXPECT_EQ(good.audio->report.read_stop_reason, "読めません");

    struct Bad {
        const char* what;
        void (*spoil)(AudioFacts&);
    };
    // Each entry breaks one relation. The longer first piece would end at 16000 + 320000 = 336000,
    // past its stretch's end at 320000; the second piece's joined start of 1 overlaps the first;
    // and 40001 samples exceed the 40000 the pieces supply.
    const Bad bad[] = {
        {"stretches out of order", [](AudioFacts& f) { std::swap(f.stretches[0], f.stretches[1]); }},
        {"a stretch past the end", [](AudioFacts& f) { f.stretches[1].end = f.length + 1; }},
        {"a piece across a gap", [](AudioFacts& f) { f.pieces[0].length_samples = 16000 * 20; }},
        {"pieces not back to back", [](AudioFacts& f) { f.pieces[1].joined_start_samples = 1; }},
        {"more samples than pieces", [](AudioFacts& f) { f.samples = 40001; }},
        {"a scale that is no number", [](AudioFacts& f) { f.mel_maximum = std::nanf(""); }},
    };
    for (const Bad& b : bad) {
        // Each case spoils a new copy, so faults do not add up from one case to the next.
        AudioFacts f = facts;
        b.spoil(f);
        const journal_detail::ReadBack r = read(f);
        EXPECT_FALSE(r.problem.empty()) << b.what;
        EXPECT_FALSE(r.audio) << b.what;
    }
    // Only straight after the header.
    JournalWindow w;
    w.seek_frames = 3000;
    w.windows = 1;
    // The facts are the valid ones from above and the key matches; what is wrong is their place,
    // after a window record.
    const journal_detail::ReadBack late = journal_detail::read_journal(
        journal_detail::header_bytes(header) + journal_detail::window_record(0, w) + journal_detail::audio_record(facts),
        header.key, 100);
    EXPECT_FALSE(late.problem.empty());
}

TEST(RunJournal, SweepsJournalsNobodyWillTakeUp) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir dir, journal;
    TranscribeOptions o = plain_options();
    o.journal_folder = journal.path();
    // Runs one window on a copy of the clip and finds the new journal by comparing the folder
    // before and after. Every such run also sweeps, so all four journals are made before any file
    // is aged or any recording removed; otherwise a later call would sweep them early.
    const auto journal_of = [&](const std::string& name) {
        const fs::path audio = copy_fixture("whisper/speech-3s.wav", dir.path(), name);
        const std::vector<fs::path> before = files_ending(journal.path(), ".journal");
        interrupt_after(micro(), audio, o, 1);
        for (const fs::path& p : files_ending(journal.path(), ".journal"))
            if (std::find(before.begin(), before.end(), p) == before.end()) return p;
        // An ASSERT cannot be used in a lambda that returns a value, so the failure is recorded
        // here and an empty path is returned.
        ADD_FAILURE() << "no journal for " << name;
        return fs::path();
    };
    const fs::path kept = journal_of("kept.wav");
    const fs::path old = journal_of("old.wav");
    const fs::path gone = journal_of("gone.wav");
    const fs::path busy = journal_of("busy.wav");
    fs::remove(dir / "gone.wav");
    // Moves a file's modification time back by whole days. The ages used, 31 and 29 days, sit one
    // day either side of the 30-day limit, so the test's own running time cannot tip the result.
    const auto age = [](const fs::path& p, int days) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
    };
    age(old, 31);
    age(busy, 31);
    write_bytes(journal / "old.damaged", "x");
    age(journal / "old.damaged", 31);
    write_bytes(journal / "recent.damaged", "x");
    age(journal / "recent.damaged", 29);
    write_bytes(journal / "missing-model.sum",
                "olvadin model checksum 1\n/no/such/model.bin\n1 2 3 4 5\n" + std::string(64, 'a') + "\n");
    write_bytes(journal / "notes.txt", "not ours");
    // Another process's run holds its journal locked, as a run does: never pulled from under it.
    std::error_code ec;
    // The busy journal is already old enough to be swept, so if it survives, the lock is the
    // reason. The lock has to be held when the next run starts.
    platform::File lock = platform::File::open(busy, platform::File::Mode::read_write, ec);
    ASSERT_TRUE(lock) << ec.message();
    ASSERT_TRUE(lock.try_lock(ec)) << ec.message();

    // Any journaled run sweeps as it starts.
    micro().transcribe(copy_fixture("whisper/speech-3s.wav", dir.path(), "new.wav").string(), o);
    lock.close();

    const std::vector<std::string> names = sorted_file_names(journal.path());
    // Only the file name is compared, so both the full paths from journal_of and bare names such
    // as "old.damaged" can be passed.
    const auto has = [&names](const fs::path& p) {
        return std::find(names.begin(), names.end(), p.filename().string()) != names.end();
    };
    EXPECT_TRUE(has(kept));
    EXPECT_FALSE(has(old)) << "older than 30 days";
    EXPECT_FALSE(has(gone)) << "its recording is gone";
    EXPECT_TRUE(has(busy)) << "in use by a live run";
    EXPECT_FALSE(has("old.damaged"));
    EXPECT_TRUE(has("recent.damaged"));
    EXPECT_FALSE(has("missing-model.sum"));
    EXPECT_TRUE(has("notes.txt"));
    EXPECT_EQ(files_ending(journal.path(), ".sum").size(), 1u) << "the micro model's checksum stays";
}

// Trouble with the journal is told, and the run goes on to the same result.
TEST(RunJournal, TroubleWithTheJournalNeverStopsTheRun) {
    OLVADIN_REQUIRE_FIXTURES();
    const fs::path audio = fixture("whisper/speech-40s.wav");
    const Outcome reference = run_all(micro(), audio, plain_options());

    {
        SCOPED_TRACE("the folder cannot be made");
        ScratchDir dir;
        // A regular file stands where a parent folder is needed, so creating the journal folder
        // fails whatever rights the test runs with.
        write_bytes(dir / "a-file", "");
        TranscribeOptions o = plain_options();
        o.journal_folder = dir / "a-file" / "journal";
        const Outcome r = run_all(micro(), audio, o);
        // One message for the whole run, not one per window.
        ASSERT_EQ(r.journal.problems.size(), 1u);
        EXPECT_NE(r.journal.problems[0].find("a-file"), std::string::npos) << r.journal.problems[0];
        expect_same_segments(r.segments, reference.segments);
    }
    {
        SCOPED_TRACE("another run holds the journal");
        ScratchDir journal;
        TranscribeOptions o = plain_options();
        o.journal_folder = journal.path();
        // This stream is kept alive to the end of the block without decoding anything. Starting it
        // is enough to take hold of the journal, so the second run finds it in use and decodes the
        // recording without it.
        auto first = micro().transcribe(audio.string(), o);
        EXPECT_TRUE(first->info().journal.problems.empty());
        const Outcome second = run_all(micro(), audio, o);
        ASSERT_EQ(second.journal.problems.size(), 1u);
        EXPECT_NE(second.journal.problems[0].find("別の文字起こし"), std::string::npos);
        expect_same_segments(second.segments, reference.segments);
    }
}

// A write of the journal that fails in the middle of the run is told, the torn record is cut
// off again, and the run goes on to the same result.
TEST(RunJournal, AFailedWriteNeverStopsTheRun) {
    OLVADIN_REQUIRE_FIXTURES();
    const fs::path audio = fixture("whisper/speech-40s.wav");
    ScratchDir journal;
    TranscribeOptions o = plain_options();
    o.journal_folder = journal.path();
    auto stream = micro().transcribe(audio.string(), o);
    // The journal already exists before the first next() call, so its path and its size at the
    // start can be taken here. The final check compares against that size.
    const fs::path path = files_ending(journal.path(), ".journal").at(0);
    const uint64_t header_bytes = fs::file_size(path);
    // A file-size cap just above the header: the first window's record cannot land.
    if (!platform::limit_file_size(header_bytes + 16))
        GTEST_SKIP() << "this system cannot cap the size of a process's files, which makes the "
                        "journal's writes fail part way";
    std::vector<Segment> segments;
    while (auto s = stream->next()) segments.push_back(std::move(*s));
    // The cap applies to the whole process, so it is lifted as soon as the stream is drained and
    // before anything else writes a file. The loop above contains no assertion that could return
    // early and leave it in force.
    ASSERT_TRUE(platform::limit_file_size(std::nullopt));

    // The failure must be reported exactly once, however many windows follow it.
    ASSERT_EQ(stream->info().journal.problems.size(), 1u);
    EXPECT_NE(stream->info().journal.problems[0].find(path.string()), std::string::npos)
        << stream->info().journal.problems[0];
    expect_same_segments(segments, run_all(micro(), audio, plain_options()).segments);
    // The cap left room for 16 more bytes, so part of a record could land. A size equal to the
    // starting one shows that nothing of it remained.
    EXPECT_EQ(fs::file_size(path), header_bytes) << "the torn record was cut off again";
}

}  // namespace
}  // namespace olvadin::speech
