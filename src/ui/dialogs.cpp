#include "ui/dialogs.h"

#include <QFileDialog>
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

// Like QMessageBox's static helpers, but the message is always shown as plain text: a path
// or an error text with "<" in it must not be read as markup.
void show_box(QWidget* parent, QMessageBox::Icon icon, const std::string& title,
              const std::string& message) {
    QMessageBox box(icon, qs(title), qs(message), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

std::string filter_text(const FileFilter& filter) {
    return filter.label + " (" + filter.pattern + ")";
}

std::optional<std::string> QtDialogs::open_file(QWidget* parent, const std::string& title,
                                                const std::vector<FileFilter>& filters) {
    const QString path =
        QFileDialog::getOpenFileName(parent, qs(title), QString(), filter_list(filters).join(";;"));
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

std::optional<std::string> QtDialogs::save_file(QWidget* parent, const std::string& default_ext,
                                                const std::vector<FileFilter>& filters,
                                                const std::string& suggested_name) {
    // The static helper cannot set a default suffix, so the dialog is built by hand; it is
    // still the platform's native dialog where there is one.
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    QString suffix = qs(default_ext);
    if (suffix.startsWith('.')) suffix.remove(0, 1);
    dialog.setDefaultSuffix(suffix);
    dialog.setNameFilters(filter_list(filters));
    dialog.selectFile(qs(suggested_name));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
    return chosen.front().toStdString();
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
