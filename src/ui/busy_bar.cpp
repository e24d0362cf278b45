#include "ui/busy_bar.h"

#include <QStyleOptionProgressBar>
#include <QStylePainter>

#include <algorithm>

namespace olvadin::ui {

namespace {
// The moving block's share of the bar's length.
constexpr int kBlockFraction = 5;
}  // namespace

BusyBar::BusyBar(QWidget* parent) : QProgressBar(parent) {
    // A determinate, empty bar when idle; Qt's own busy mode would animate at its own pace.
    setRange(0, kTravelSteps);
    reset();
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        steps_ = (steps_ + 1) % (2 * kTravelSteps);
        update();
    });
}

void BusyBar::start(int step_ms) {
    steps_ = 0;
    timer_.start(step_ms);
    update();
}

void BusyBar::stop() {
    timer_.stop();
    steps_ = 0;
    update();
}

void BusyBar::paintEvent(QPaintEvent* event) {
    if (!running()) {
        QProgressBar::paintEvent(event);
        return;
    }
    QStylePainter painter(this);
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    option.textVisible = false;
    painter.drawControl(QStyle::CE_ProgressBarGroove, option);

    // Out on even rounds, back on odd ones; the block is drawn as a full native chunk.
    const QRect area = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
    const int block = std::max(1, area.width() / kBlockFraction);
    const int at = steps_ < kTravelSteps ? steps_ : 2 * kTravelSteps - steps_;
    const int left = area.left() + (area.width() - block) * at / kTravelSteps;
    option.rect = QRect(left, area.top(), block, area.height());
    option.minimum = 0;
    option.maximum = 1;
    option.progress = 1;
    painter.drawControl(QStyle::CE_ProgressBarContents, option);
}

}  // namespace olvadin::ui
