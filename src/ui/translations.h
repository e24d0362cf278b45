// Japanese texts for Qt's standard widgets (the file dialogs' labels, the message boxes'
// buttons), from Qt's catalogue and ours, and the Japanese locale, so that they speak the
// window's language whatever the system locale is.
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

// Loads our own olvadin_ja.qm, the few texts of Qt's standard dialogs that Qt's catalogue
// lacks (the file dialogs' type names), and installs it on `app` after Qt's, so that it is
// asked first. Looked for in `folder`, or when that is empty beside the program (a build tree)
// and then where installing put it, relative to the program. Returns the translator, owned by
// `app`, or null when it is nowhere to be found: those texts then stay in English.
QTranslator* install_own_translations(QCoreApplication& app, const QString& folder = {});

}  // namespace olvadin::ui
