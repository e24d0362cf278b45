#include "ui/style.h"

#include <QByteArray>
#include <QChar>
#include <QColor>
#include <QFontDatabase>
#include <QFrame>
#include <QGlyphRun>
#include <QList>
#include <QPalette>
#include <QPushButton>
#include <QRawFont>
#include <QTextLayout>
#include <QWidget>

#include "ui/app.h"

namespace olvadin::ui {

QFont helvetica(int point_size, bool bold) {
    QFont font(QStringLiteral("Helvetica"), point_size);
    font.setBold(bold);
    return font;
}

QString family_of(const QRawFont& font) {
    const QByteArray table = font.isValid() ? font.fontTable("name") : QByteArray();
    const auto u16 = [&table](qsizetype at) -> int {
        if (at < 0 || at + 2 > table.size()) return -1;
        return static_cast<uchar>(table[at]) << 8 | static_cast<uchar>(table[at + 1]);
    };
    const int count = u16(2);
    const int strings = u16(4);
    QString best;
    int best_rank = 0;
    for (int i = 0; i < count && strings >= 0; ++i) {
        const qsizetype record = 6 + 12 * static_cast<qsizetype>(i);
        const int platform = u16(record), encoding = u16(record + 2), language = u16(record + 4);
        const int name = u16(record + 6), length = u16(record + 8), offset = u16(record + 10);
        if (offset < 0) break;
        // Windows' Unicode names, in UTF-16 big-endian, are the ones every font carries.
        if (platform != 3 || (encoding != 1 && encoding != 10) || (name != 1 && name != 16)) continue;
        const int rank = (name == 16 ? 2 : 0) + (language == 0x409 ? 1 : 0) + 1;
        const qsizetype at = strings + static_cast<qsizetype>(offset);
        if (rank <= best_rank || length % 2 != 0 || at + length > table.size()) continue;
        QString text;
        for (int k = 0; k < length; k += 2) text += QChar(static_cast<char16_t>(u16(at + k)));
        best = text;
        best_rank = rank;
    }
    return best;
}

QFont helvetica_for_japanese(int point_size) {
    const QFont requested = helvetica(point_size);
    // Kana, which no Latin font holds, laid out as any text would be: the font the toolkit
    // draws it with is the one it falls back to.
    QTextLayout layout(QStringLiteral("あ"), requested);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.isEmpty()) return requested;
    const QString family = family_of(runs.front().rawFont());
    // Without a family the database knows (no Japanese font at all), Helvetica it stays.
    if (family.isEmpty() || !QFontDatabase::families().contains(family)) return requested;
    QFont font = requested;
    font.setFamilies({family});
    return font;
}

void paint(QWidget* widget, const char* background, const char* text) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, QColor(background));
    palette.setColor(QPalette::Button, QColor(background));  // buttons fill with this role
    if (text) palette.setColor(QPalette::WindowText, QColor(text));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

void set_text_colour(QWidget* widget, const char* text) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(text));
    widget->setPalette(palette);
}

QFrame* grooved_frame(QWidget* parent, const char* name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setFrameStyle(QFrame::Box | QFrame::Sunken);
    frame->setLineWidth(1);
    paint(frame, CARD);
    return frame;
}

QPushButton* flat_button(QWidget* parent, const char* text, const QFont& font,
                         const char* background, const char* text_colour, int pad_x, int pad_y,
                         const char* pressed_background, const char* disabled_text) {
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    button->setFont(font);
    QString sheet = QStringLiteral("QPushButton { background-color: %1; border: none; "
                                   "padding: %2px %3px; %4 }"
                                   "QPushButton:pressed { background-color: %5; }")
                        .arg(background)
                        .arg(pad_y)
                        .arg(pad_x)
                        .arg(text_colour ? QStringLiteral("color: %1;").arg(text_colour) : QString())
                        .arg(pressed_background);
    if (disabled_text) sheet += QStringLiteral("QPushButton:disabled { color: %1; }").arg(disabled_text);
    button->setStyleSheet(sheet);
    return button;
}

}  // namespace olvadin::ui
