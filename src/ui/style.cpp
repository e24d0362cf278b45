#include "ui/style.h"

#include <QColor>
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

QFont helvetica_for_japanese(int point_size) {
    const QFont requested = helvetica(point_size);
    // Kana, which no Latin font holds, laid out as any text would be: the family the toolkit
    // draws it with is the one it falls back to.
    QTextLayout layout(QStringLiteral("あ"), requested);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.isEmpty()) return requested;
    const QString family = runs.front().rawFont().familyName();
    if (family.isEmpty()) return requested;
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
