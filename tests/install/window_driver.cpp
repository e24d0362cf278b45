// Drives an installed olvadin from inside its own process, the way a user would with the
// mouse: loaded with LD_PRELOAD, it waits for the window, starts the run on the file that the
// command line named, saves the Word minutes to $OLVADIN_DRIVER_SAVE_AS through the real save
// dialog, and notes what it saw, one "key=value" line each, in $OLVADIN_DRIVER_REPORT.
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QTextStream>
#include <QTimer>

#include "platform/process.h"

namespace {

class Driver : public QObject {
public:
    explicit Driver(QObject* parent) : QObject(parent) {
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_.start(50);
    }

private:
    void note(const QString& key, const QString& value) {
        QFile report(qEnvironmentVariable("OLVADIN_DRIVER_REPORT"));
        if (!report.open(QIODevice::Append | QIODevice::Text)) return;
        QTextStream(&report) << key << '=' << value << '\n';
    }

    void fail(const QString& why) {
        note(QStringLiteral("fail"), why);
        timer_.stop();
        QCoreApplication::exit(3);
    }

    QWidget* window() const {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->findChild<QPushButton*>(QStringLiteral("start_btn"))) return w;
        return nullptr;
    }

    // The file the Word module was loaded from, as the process maps it.
    static QString loaded_module() {
        const auto file = olvadin::platform::loaded_module_file("libolvadin_docx");
        return file ? QString::fromStdString(file->string()) : QString();
    }

    void tick() {
        QWidget* main = window();
        if (!main) return;
        auto* modal = QApplication::activeModalWidget();
        switch (stage_) {
        case 0: {
            auto* start = main->findChild<QPushButton*>(QStringLiteral("start_btn"));
            note(QStringLiteral("file_label"),
                 main->findChild<QLabel*>(QStringLiteral("file_label"))->text());
            // How the file dialogs name a folder: from the program's own catalogue.
            note(QStringLiteral("folder_type"),
                 QCoreApplication::translate("QAbstractFileIconProvider", "Folder",
                                             "All other platforms"));
            if (!start->isEnabled()) return fail(QStringLiteral("start button disabled"));
            QMetaObject::invokeMethod(start, "click", Qt::QueuedConnection);
            stage_ = 1;
            return;
        }
        case 1: {
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                return fail(box->windowTitle() + '|' + box->text());
            const QString status = main->findChild<QLabel*>(QStringLiteral("status"))->text();
            if (!status.startsWith(QStringLiteral("完了"))) return;
            note(QStringLiteral("status"), status);
            QMetaObject::invokeMethod(main->findChild<QPushButton*>(QStringLiteral("export_docx")),
                                      "click", Qt::QueuedConnection);
            stage_ = 2;
            return;
        }
        case 2: {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            if (!dialog) return;
            note(QStringLiteral("suggested"), dialog->selectedFiles().value(0));
            // The name field keeps its own text while it has the keyboard focus.
            if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
            dialog->selectFile(qEnvironmentVariable("OLVADIN_DRIVER_SAVE_AS"));
            static_cast<QDialog*>(dialog)->accept();
            stage_ = 3;
            return;
        }
        case 3: {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box) return;
            note(QStringLiteral("box"), box->windowTitle() + '|' + box->text());
            note(QStringLiteral("module"), loaded_module());
            box->accept();
            stage_ = 4;
            return;
        }
        default:
            timer_.stop();
            main->close();
        }
    }

    QTimer timer_;
    int stage_ = 0;
};

void start_driver() { new Driver(QCoreApplication::instance()); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start_driver)
