#include "speech/audio/decode.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "speech/audio/byte_clock.h"
#include "speech/audio/ffmpeg_support.h"
#include "speech/audio/resampler.h"

namespace olvadin::speech {

namespace fs = std::filesystem;
using namespace audio;

namespace {

// Forward timestamp jumps up to this size are decoder jitter, not lost audio.
constexpr double kGapToleranceS = 0.005;
// Largest gap filled when the container does not say how long the recording is.
constexpr double kMaxGapWithoutDurationS = 60.0;
// Slack allowed past the declared duration (encoder padding, rounding).
constexpr double kDurationSlackS = 1.0;
// Lost audio at least this long is held as a gap in the timeline rather than as zeros.
constexpr double kMinHeldGapS = 1.0;
// Consecutive read errors after which the rest of the file is taken as unreadable.
constexpr int kMaxConsecutiveReadErrors = 64;

void check_path(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            fail("音声ファイルを確認できません", path, ec.message());
        fail("音声ファイルが見つかりません", path);
    }
    if (fs::is_directory(st)) fail("音声ファイルではなくフォルダです", path);
    // Devices and pipes could feed the decoder forever.
    if (!fs::is_regular_file(st)) fail("通常のファイルではありません", path);
    const auto size = fs::file_size(path, ec);
    if (!ec && size == 0) fail("音声ファイルが空です (0 バイト)", path);
}

// Whether a WAV file holds fewer bytes than its data chunk declares. FFmpeg takes a WAV's
// length from the file's size, so a copy cut short would otherwise look whole. Headers that
// leave the size open (0, or all ones while recording) say nothing.
bool wav_cut_short(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[12];
    if (!in.read(head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    const auto le32 = [](const char* p) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[i]);
        return v;
    };
    std::error_code ec;
    const auto file_bytes = fs::file_size(path, ec);
    if (ec) return false;
    uint64_t at = sizeof head;
    char chunk[8];
    // The data chunk follows a few small ones; a header longer than this is no recording's.
    for (int i = 0; i < 64 && in.read(chunk, sizeof chunk); ++i) {
        const uint32_t size = le32(chunk + 4);
        at += sizeof chunk;
        if (std::memcmp(chunk, "data", 4) == 0)
            return size != 0 && size != 0xFFFFFFFFu && file_bytes < at + size;
        at += size + (size & 1);
        if (!in.seekg(static_cast<std::streamoff>(at))) return false;
    }
    return false;
}

}  // namespace

// Decoding state of one file: demuxer, decoder, resampler and the timeline bookkeeping.
class AudioDecoder::Impl {
public:
    Impl(const fs::path& path, AudioDecodeReport& report)
        : path_(path), report_(report), resampler_(path) {
        open();
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet_ || !frame_) throw std::bad_alloc();
    }

    bool next(AudioBlock& block, int64_t min_samples) {
        while (ready_.empty() && static_cast<int64_t>(out_.size()) < min_samples && !finished_) step();
        if (!ready_.empty()) {
            block = std::move(ready_.front());
            ready_.pop_front();
        } else if (!out_.empty()) {
            // The caller's old buffer becomes the next one to fill.
            block.start = out_start_;
            std::swap(block.samples, out_);
            out_.clear();
            out_start_ = block.end();
        } else {
            return false;
        }
        if (!stretches_.empty() && stretches_.back().end == block.start)
            stretches_.back().end = block.end();
        else
            stretches_.push_back({block.start, block.end()});
        return true;
    }

    int64_t length() const { return out_start_ + static_cast<int64_t>(out_.size()); }
    const std::vector<SampleSpan>& stretches() const { return stretches_; }

private:
    // Reads one packet and decodes it; at the end of what can be read, drains everything.
    void step() {
        const int r = av_read_frame(format_.get(), packet_.get());
        if (r == AVERROR_EOF) return finish();
        if (r < 0) {
            // A damaged stretch can make the demuxer fail a few times while it resyncs.
            last_error_ = r;
            if (++read_errors_ > kMaxConsecutiveReadErrors) {
                gave_up_ = true;
                return finish();
            }
            if (format_->pb && avio_feof(format_->pb)) return finish();
            return;
        }
        read_errors_ = 0;
        if (packet_->stream_index == stream_index_) send(packet_.get());
        av_packet_unref(packet_.get());
    }

    void finish() {
        send(nullptr);
        resampler_.flush(out_);
        finished_ = true;
        if (frames_decoded_ == 0 && report_.damaged_packets > 0)
            fail("音声を復号できません", path_, ffmpeg_reason(last_error_));
        note_early_stop();
    }

    // A file that could not be read to its end: a read error that did not go away, or less
    // audio than the container's own (measured, not estimated) duration. What was read is
    // kept; the report says where it stops.
    void note_early_stop() {
        const int io_error = format_->pb ? format_->pb->error : 0;
        std::string reason;
        if (io_error < 0 && io_error != AVERROR_EOF)
            reason = "読み取りエラー: " + ffmpeg_reason(io_error);
        else if (gave_up_)
            reason = "読み取りエラー: " + ffmpeg_reason(last_error_);
        else if ((duration_s_ > 0 && format_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE &&
                  static_cast<double>(length()) / kSampleRate + kDurationSlackS < duration_s_) ||
                 (std::string_view(format_->iformat->name) == "wav" && wav_cut_short(path_)))
            reason = "ファイルが途中で切れています";
        if (reason.empty()) return;
        report_.read_stopped_s = static_cast<double>(length()) / kSampleRate;
        report_.read_stop_reason = std::move(reason);
    }

    void open() {
        // "file:" keeps a colon in the name from being read as a protocol prefix.
        const std::string url = "file:" + utf8(path_);
        AVFormatContext* raw = nullptr;
        int r = avformat_open_input(&raw, url.c_str(), nullptr, nullptr);
        if (r < 0) fail("音声ファイルを開けません", path_, ffmpeg_reason(r));
        format_.reset(raw);

        r = avformat_find_stream_info(format_.get(), nullptr);
        if (r < 0) fail("音声ファイルの形式を読み取れません", path_, ffmpeg_reason(r));

        const AVCodec* codec = nullptr;
        r = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (r == AVERROR_STREAM_NOT_FOUND) fail("音声ストリームがありません", path_);
        if (r == AVERROR_DECODER_NOT_FOUND || (r >= 0 && !codec)) {
            const AVStream* any = nullptr;
            for (unsigned i = 0; i < format_->nb_streams; ++i)
                if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                    any = format_->streams[i];
            fail("この音声形式を復号するデコーダーがありません", path_,
                 any ? avcodec_get_name(any->codecpar->codec_id) : "");
        }
        if (r < 0) fail("音声ストリームを選べません", path_, av_error_text(r));
        stream_index_ = r;
        for (unsigned i = 0; i < format_->nb_streams; ++i)
            if (static_cast<int>(i) != stream_index_) format_->streams[i]->discard = AVDISCARD_ALL;
        const AVStream* stream = format_->streams[stream_index_];
        time_base_ = stream->time_base;

        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_) throw std::bad_alloc();
        r = avcodec_parameters_to_context(codec_.get(), stream->codecpar);
        if (r < 0) fail("音声デコーダーを準備できません", path_, av_error_text(r));
        codec_->pkt_timebase = stream->time_base;
        r = avcodec_open2(codec_.get(), codec, nullptr);
        if (r < 0) fail("音声デコーダーを初期化できません", path_, ffmpeg_reason(r));

        if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
            duration_s_ = static_cast<double>(format_->duration) / AV_TIME_BASE;
        else if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
            duration_s_ = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
        report_.container_duration_s = duration_s_;
        byte_clock_ = ByteClock(std::string_view(format_->iformat->name) == "mp3");
    }

    void send(const AVPacket* packet) {
        // The MP3 decoder returns each frame right after its packet; a frame from any other
        // packet has no known rate and ends the byte clock.
        if (packet && byte_clock_.enabled()) {
            last_packet_pos_ = packet->pos;
            last_packet_bit_rate_ = mpeg_audio_bit_rate(packet->data, packet->size);
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int r = avcodec_send_packet(codec_.get(), packet);
            if (r == AVERROR(EAGAIN)) {
                receive();
                continue;
            }
            if (r < 0 && r != AVERROR_EOF) {
                ++report_.damaged_packets;
                last_error_ = r;
            }
            break;
        }
        receive();
    }

    void receive() {
        for (;;) {
            const int r = avcodec_receive_frame(codec_.get(), frame_.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) {
                ++report_.damaged_packets;
                last_error_ = r;
                return;
            }
            take(*frame_);
            av_frame_unref(frame_.get());
        }
    }

    // Silence for audio lost before the current frame: short stretches go through the resampler
    // as zeros, longer ones end the current block and are left as a gap before the next.
    void fill_gap(double gap_s) {
        int64_t added = 0;
        int64_t at = length();
        if (gap_s < kMinHeldGapS) {
            const auto n_in = static_cast<int64_t>(std::llround(gap_s * resampler_.input_rate()));
            const size_t before = out_.size();
            resampler_.push_silence(n_in, out_);
            added = static_cast<int64_t>(out_.size() - before);
        } else {
            resampler_.flush(out_);
            resampler_.reset();
            at = length();
            if (!out_.empty()) {
                ready_.push_back({out_start_, std::move(out_)});
                out_ = {};
            }
            added = std::llround(gap_s * kSampleRate);
            out_start_ = at + added;
        }
        if (added <= 0) return;
        if (report_.silence_stretches++ == 0)
            report_.first_silence_s = static_cast<double>(at) / kSampleRate;
        report_.inserted_silence_samples += added;
    }

    // Appends one decoded frame, first filling with silence any audio its timestamp says was
    // lost since the previous frame.
    void take(AVFrame& frame) {
        if (frame.nb_samples <= 0 || frame.sample_rate <= 0) return;
        const int64_t ts =
            frame.best_effort_timestamp != AV_NOPTS_VALUE ? frame.best_effort_timestamp : frame.pts;
        const bool has_time = ts != AV_NOPTS_VALUE && time_base_.num > 0 && time_base_.den > 0;
        double t = has_time ? static_cast<double>(ts) * av_q2d(time_base_) : 0.0;
        if (has_time && byte_clock_.enabled()) {
            const int64_t bit_rate = frame.pkt_pos == last_packet_pos_ ? last_packet_bit_rate_ : 0;
            t += byte_clock_.unseen_loss_s(frame.pkt_pos, t, bit_rate);
        }
        const double frame_s = static_cast<double>(frame.nb_samples) / frame.sample_rate;

        if (frames_decoded_ == 0) {
            // The first decoded sample is time zero, as the decoded stream defines it after the
            // encoder delay is dropped.
            origin_s_ = has_time ? t : 0.0;
            next_s_ = origin_s_;
        } else if (has_time && t - next_s_ > kGapToleranceS) {
            const double gap_s = t - next_s_;
            const double limit_s = duration_s_ > 0 ? origin_s_ + duration_s_ + kDurationSlackS
                                                   : next_s_ + kMaxGapWithoutDurationS;
            if (t + frame_s <= limit_s && resampler_.configured()) {
                fill_gap(gap_s);
                next_s_ = t;
            } else {
                ++report_.ignored_timestamp_jumps;
            }
        }
        const int64_t before = length();
        if (const int64_t bad = resampler_.push(frame, out_); bad > 0) {
            if (report_.non_finite_samples == 0)
                report_.first_non_finite_s = static_cast<double>(before) / kSampleRate;
            report_.non_finite_samples += bad;
        }
        next_s_ += frame_s;
        ++frames_decoded_;
    }

    fs::path path_;
    AudioDecodeReport& report_;
    FormatPtr format_;
    CodecPtr codec_;
    PacketPtr packet_;
    FramePtr frame_;
    MonoResampler resampler_;
    ByteClock byte_clock_{false};
    int64_t last_packet_pos_ = -1;
    int64_t last_packet_bit_rate_ = 0;
    std::vector<float> out_;           // samples decoded and not yet handed out
    int64_t out_start_ = 0;            // their place on the timeline
    std::deque<AudioBlock> ready_;     // blocks ended by a gap, handed out before out_
    std::vector<SampleSpan> stretches_;
    int stream_index_ = -1;
    AVRational time_base_{0, 1};
    double duration_s_ = -1;
    double origin_s_ = 0;
    double next_s_ = 0;
    int64_t frames_decoded_ = 0;
    int read_errors_ = 0;              // consecutive failed reads
    bool gave_up_ = false;             // reading ended on errors that did not go away
    bool finished_ = false;
    int last_error_ = AVERROR_INVALIDDATA;
};

AudioDecoder::AudioDecoder(const std::filesystem::path& path, AudioDecodeReport& report) {
    start_ffmpeg_log();
    report = AudioDecodeReport{};
    check_path(path);
    impl_ = std::make_unique<Impl>(path, report);
}

AudioDecoder::~AudioDecoder() = default;

bool AudioDecoder::next(AudioBlock& block, int64_t min_samples) { return impl_->next(block, min_samples); }

int64_t AudioDecoder::length() const { return impl_->length(); }

const std::vector<SampleSpan>& AudioDecoder::stretches() const { return impl_->stretches(); }

AudioTimeline decode_audio_timeline(const std::filesystem::path& path, AudioDecodeReport& report) {
    AudioDecoder decoder(path, report);
    AudioTimeline timeline;
    AudioBlock block;
    while (decoder.next(block, int64_t{1} << 20)) {
        timeline.append_silence(block.start - timeline.length());
        timeline.append(std::move(block.samples));
        block.samples = {};
    }
    timeline.append_silence(decoder.length() - timeline.length());
    return timeline;
}

std::vector<float> decode_audio(const std::filesystem::path& path, AudioDecodeReport& report) {
    return decode_audio_timeline(path, report).materialize();
}

std::vector<float> decode_audio(const std::filesystem::path& path) {
    AudioDecodeReport report;
    return decode_audio(path, report);
}

}  // namespace olvadin::speech
