#include "ui/translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>

#include <algorithm>
#include <memory>

namespace olvadin::ui {

void use_japanese_locale() { QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan)); }

QTranslator* install_qt_translations(QCoreApplication& app, const QString& folder) {
    const QString where =
        folder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : folder;
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_ja"), where) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return nullptr;
    }
    return translator;
}

QTranslator* install_own_translations(QCoreApplication& app, const QString& folder) {
    QStringList where{folder};
    if (folder.isEmpty()) {
        const QString program_folder = QCoreApplication::applicationDirPath();
        where = {program_folder, QDir::cleanPath(program_folder + QStringLiteral(
                                                     "/" OLVADIN_TRANSLATIONS_FROM_BINDIR))};
    }
    auto translator = std::make_unique<QTranslator>();
    const bool loaded = std::any_of(where.begin(), where.end(), [&](const QString& dir) {
        return translator->load(QStringLiteral("olvadin_ja"), dir);
    });
    if (!loaded || !QCoreApplication::installTranslator(translator.get())) return nullptr;
    translator->setParent(&app);
    return translator.release();
}

}  // namespace olvadin::ui
