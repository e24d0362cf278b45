// The indeterminate progress bar: a block that travels back and forth, one step per timer
// tick, to show that work goes on without claiming an amount.
#pragma once

#include <QProgressBar>
#include <QTimer>

namespace olvadin::ui {

class BusyBar : public QProgressBar {
public:
    // Steps from one end of the travel to the other.
    static constexpr int kTravelSteps = 100;

    explicit BusyBar(QWidget* parent = nullptr);

    // Starts the animation, one step every `step_ms` milliseconds; restarts it when running.
    void start(int step_ms);
    // Stops the animation and leaves the bar empty.
    void stop();

    bool running() const { return timer_.isActive(); }
    int step_interval_ms() const { return timer_.interval(); }
    // Steps taken since start, modulo one round trip.
    int steps() const { return steps_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer timer_;
    int steps_ = 0;
};

}  // namespace olvadin::ui
