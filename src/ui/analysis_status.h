// The status line while the engine analyses a recording: how far into it the engine has got
// and, once a tenth is done, roughly how long the rest will take.
#pragma once

#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>
#include <string>

class QLabel;

namespace olvadin::ui {

// "残り 約30秒", "残り 約4分", "残り 約1時間5分". Deliberately coarse: under a minute in tens of
// seconds (rounded up, never "約0秒"), then whole minutes.
std::string remaining_text(double remaining_s);

// "音声解析中... 35% (0:10:30 / 0:30:00)", then " " and remaining_text when an estimate is given.
std::string analysing_status_text(int percent, double processed_s, double total_s,
                                  std::optional<double> remaining_s);

// Turns the transcriber's progress reports into status texts, on the worker's thread. What it
// shows only moves forward and never passes the recording's end; the estimate is the pace so
// far, measured from the first report, applied to what is left.
class AnalysisProgress {
public:
    using Clock = std::chrono::steady_clock;

    // The text for a report at `now`, or nullopt when there is nothing new to show: the
    // recording's length is not known yet, or the report does not move forward.
    std::optional<std::string> update(double processed_s, double total_s, Clock::time_point now);

private:
    std::optional<Clock::time_point> started_at_;
    double started_s_ = 0;     // position of the first report
    double processed_s_ = -1;  // furthest position shown
    int percent_ = -1;         // highest percentage shown
};

// Shows texts on a label at most once per `interval`. A text that comes sooner waits, and
// when the interval is over only the latest waiting text is shown, so the line is never more
// than one interval behind. Lives on the UI thread.
class PacedStatus {
public:
    PacedStatus(QLabel* label, std::chrono::milliseconds interval);

    void show(const QString& text);
    // Drops a waiting text; for when the line is about to say something else. The next text
    // then shows at once.
    void cancel();

private:
    void put(const QString& text);

    QLabel* label_;
    std::chrono::milliseconds interval_;
    QTimer timer_;
    QString waiting_;
    std::optional<std::chrono::steady_clock::time_point> shown_at_;
};

}  // namespace olvadin::ui
