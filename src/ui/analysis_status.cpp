#include "ui/analysis_status.h"

#include <QLabel>

#include <algorithm>
#include <cmath>

#include "core/transcript.h"

namespace olvadin::ui {

std::string remaining_text(double remaining_s) {
    // Longer than anyone waits for; keeps the arithmetic below in range.
    constexpr double kLongest_s = 999.0 * 3600.0;
    if (!(remaining_s > 0)) remaining_s = 0;  // also NaN
    remaining_s = std::min(remaining_s, kLongest_s);
    if (remaining_s <= 50) {
        const long tens = std::max(1L, static_cast<long>(std::ceil(remaining_s / 10.0)));
        return "残り 約" + std::to_string(tens * 10) + "秒";
    }
    const long minutes = std::max(1L, std::lround(remaining_s / 60.0));
    if (minutes < 60) return "残り 約" + std::to_string(minutes) + "分";
    std::string text = "残り 約" + std::to_string(minutes / 60) + "時間";
    if (minutes % 60 != 0) text += std::to_string(minutes % 60) + "分";
    return text;
}

std::string analysing_status_text(int percent, double processed_s, double total_s,
                                  std::optional<double> remaining_s) {
    std::string text = "音声解析中... ";
    text += std::to_string(percent);
    text += "% (";
    text += core::timestamp_text(processed_s);
    text += " / ";
    text += core::timestamp_text(total_s);
    text += ")";
    if (remaining_s) {
        text += " ";
        text += remaining_text(*remaining_s);
    }
    return text;
}

std::optional<std::string> AnalysisProgress::update(double processed_s, double total_s,
                                                    Clock::time_point now) {
    if (!(processed_s > 0)) processed_s = 0;  // also NaN
    const bool length_known = total_s > 0 && std::isfinite(total_s);
    if (length_known) processed_s = std::min(processed_s, total_s);
    // The pace is measured from the first report, whether or not the length is known by then.
    if (!started_at_) {
        started_at_ = now;
        started_s_ = processed_s;
    }
    if (!length_known || !(processed_s > processed_s_)) return std::nullopt;
    processed_s_ = processed_s;
    percent_ = std::max(percent_, static_cast<int>(std::floor(processed_s * 100.0 / total_s)));

    std::optional<double> remaining_s;
    const double elapsed_s = std::chrono::duration<double>(now - *started_at_).count();
    const double covered_s = processed_s - started_s_;
    // Before a tenth the pace says little; at the end there is nothing left to estimate.
    if (percent_ >= 10 && percent_ < 100 && elapsed_s > 0 && covered_s > 0)
        remaining_s = elapsed_s * (total_s - processed_s) / covered_s;
    return analysing_status_text(percent_, processed_s, total_s, remaining_s);
}

PacedStatus::PacedStatus(QLabel* label, std::chrono::milliseconds interval)
    : label_(label), interval_(interval) {
    timer_.setSingleShot(true);
    // A coarse timer may fire early, which would let two texts through within one interval.
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { put(waiting_); });
}

void PacedStatus::show(const QString& text) {
    const auto now = std::chrono::steady_clock::now();
    if (!timer_.isActive() && (!shown_at_ || now - *shown_at_ >= interval_)) {
        put(text);
        return;
    }
    waiting_ = text;
    if (timer_.isActive()) return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*shown_at_ + interval_ - now);
    timer_.start(std::max(wait, std::chrono::milliseconds(0)));
}

void PacedStatus::cancel() {
    timer_.stop();
    waiting_.clear();
    // The line goes on to say something else: the next run's first text owes nothing to this
    // run's last one (it would wait, and a quick run could replace it before it showed).
    shown_at_.reset();
}

void PacedStatus::put(const QString& text) {
    label_->setText(text);
    shown_at_ = std::chrono::steady_clock::now();
    waiting_.clear();
}

}  // namespace olvadin::ui
