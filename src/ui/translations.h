// Qt's own Japanese texts for its standard widgets (the file dialogs' labels, the message
// boxes' buttons) and the Japanese locale, so that they speak the window's language whatever
// the system locale is.
#pragma once

#include <QString>

class QCoreApplication;
class QTranslator;

namespace olvadin::ui {

// Makes Japanese the default locale, since the window speaks Japanese whatever the system's
// language is: widgets and dialogs made afterwards write dates and sizes the Japanese way, and
// file types are named in Japanese where the system's MIME database has the names.
void use_japanese_locale();

// Loads qtbase_ja.qm from `folder` (empty: Qt's translations folder) and installs it on `app`.
// Returns the translator, owned by `app`, or null when the file is missing or unreadable: the
// standard widgets then keep their built-in English, which is no reason to stop.
QTranslator* install_qt_translations(QCoreApplication& app, const QString& folder = {});

}  // namespace olvadin::ui
