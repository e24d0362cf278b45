// The window's look in code: fonts, solid colours and the flat buttons. Every control of the
// window is dressed through these, so a colour or a padding is set in one way only.
#pragma once

#include <string>

#include <QFont>
#include <QString>

class QFrame;
class QRawFont;
class QPushButton;
class QWidget;

namespace olvadin::ui {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

// The font family every control asks for; the toolkit substitutes where it is missing.
QFont helvetica(int point_size, bool bold = false);

// The family a font names itself by in its naming table: the typographic family where it gives
// one, else the family, in US English where it has that; empty when it names none. Read from
// the font itself because the toolkit leaves the family of some fallback fonts unset, and
// QRawFont::familyName() then reads past an empty list.
QString family_of(const QRawFont& font);

// For a text of mixed Japanese and Latin lines: Helvetica as the toolkit serves Japanese, that
// is the one family that draws the Japanese characters Helvetica lacks, for the whole text.
// Asked for as Helvetica alone, the digits and brackets of a line are drawn in Helvetica's
// stand-in or in the Japanese family depending on the script of the characters after them
// (the toolkit gives neutral characters the script of their neighbours), so lines opening
// alike would look different.
QFont helvetica_for_japanese(int point_size);

// Solid background and, if given, text colour through the palette.
void paint(QWidget* widget, const char* background, const char* text = nullptr);

// Replaces only the text colour, keeping the rest of the palette.
void set_text_colour(QWidget* widget, const char* text);

// A card: white background inside a grooved border one pixel wide.
QFrame* grooved_frame(QWidget* parent, const char* name);

// A flat push button: colours and padding need a style sheet, which also drops the raised
// edge. Pressed and (if given) disabled looks stay visible.
QPushButton* flat_button(QWidget* parent, const char* text, const QFont& font,
                         const char* background, const char* text_colour, int pad_x, int pad_y,
                         const char* pressed_background, const char* disabled_text);

}  // namespace olvadin::ui
