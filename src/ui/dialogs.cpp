#include "ui/dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QMessageBox>
#include <QStringList>

namespace olvadin::ui {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QStringList filter_list(const std::vector<FileFilter>& filters) {
    QStringList list;
    for (const FileFilter& f : filters) list << qs(filter_text(f));
    return list;
}

// Qt's own file dialog writes sizes and dates with the system's locale, which is often C or
// English on a desktop whose user reads the window in Japanese. This model hands its lists the
// same files with sizes and dates in the locale it is given.
class LocalisedFileModel : public QIdentityProxyModel {
public:
    LocalisedFileModel(const QLocale& locale, QObject* parent)
        : QIdentityProxyModel(parent), locale_(locale) {}

    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role != Qt::DisplayRole || files == nullptr || !index.isValid())
            return QIdentityProxyModel::data(index, role);
        const QModelIndex source = mapToSource(index);
        switch (index.column()) {
        case kSizeColumn:
            // Folders keep the platform's own mark (nothing, or "--").
            if (files->isDir(source)) break;
            return locale_.formattedDataSize(files->size(source));
        case kDateColumn:
            return locale_.toString(files->lastModified(source), QLocale::ShortFormat);
        default:
            break;
        }
        return QIdentityProxyModel::data(index, role);
    }

private:
    // QFileSystemModel's columns: name, size, type, date modified.
    static constexpr int kSizeColumn = 1;
    static constexpr int kDateColumn = 3;
    QLocale locale_;
};

// The dialog speaks the language of its window, not the system's. A native dialog takes no
// model and follows the desktop instead.
void follow_window_locale(QFileDialog& dialog, QWidget* parent) {
    const QLocale locale = parent != nullptr ? parent->locale() : QLocale();
    dialog.setLocale(locale);
    dialog.setProxyModel(new LocalisedFileModel(locale, &dialog));
}

// Like QMessageBox's static helpers, but the message is always shown as plain text: a path
// or an error text with "<" in it must not be read as markup.
void show_box(QWidget* parent, QMessageBox::Icon icon, const std::string& title,
              const std::string& message) {
    QMessageBox box(icon, qs(title), qs(message), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// The dialog's choice as the system writes paths (backslashes on Windows), or none.
std::optional<std::string> chosen_path(const QFileDialog& dialog) {
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
    return QDir::toNativeSeparators(chosen.front()).toStdString();
}

}  // namespace

std::string filter_text(const FileFilter& filter) {
    return filter.label + " (" + filter.pattern + ")";
}

std::optional<std::string> QtDialogs::open_file(QWidget* parent, const std::string& title,
                                                const std::vector<FileFilter>& filters) {
    // Built by hand, like the save dialog, to speak the window's language; still the
    // platform's native dialog where there is one.
    QFileDialog dialog(parent, qs(title), QString(), filter_list(filters).join(";;"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    follow_window_locale(dialog, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return chosen_path(dialog);
}

std::optional<std::string> QtDialogs::save_file(QWidget* parent, const std::string& default_ext,
                                                const std::vector<FileFilter>& filters,
                                                const std::string& suggested_name) {
    // The static helper can neither set a default suffix nor the language, so the dialog is
    // built by hand; it is still the platform's native dialog where there is one.
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    QString suffix = qs(default_ext);
    if (suffix.startsWith('.')) suffix.remove(0, 1);
    dialog.setDefaultSuffix(suffix);
    dialog.setNameFilters(filter_list(filters));
    dialog.selectFile(qs(suggested_name));
    follow_window_locale(dialog, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return chosen_path(dialog);
}

void QtDialogs::error(QWidget* parent, const std::string& title, const std::string& message) {
    show_box(parent, QMessageBox::Critical, title, message);
}

void QtDialogs::warning(QWidget* parent, const std::string& title, const std::string& message) {
    show_box(parent, QMessageBox::Warning, title, message);
}

void QtDialogs::information(QWidget* parent, const std::string& title,
                            const std::string& message) {
    show_box(parent, QMessageBox::Information, title, message);
}

}  // namespace olvadin::ui
