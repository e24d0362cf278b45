// The Qt side of the dialog seam, answered by a timer that finds the modal dialog.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTimer>
#include <QTranslator>
#include <QTreeView>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "ui/translations.h"
#include "window_fixture.h"

namespace olvadin::testing {
namespace {

// Calls `answer` once with the first modal dialog of type T that shows up.
template <typename T>
void answer_next(std::function<void(T*)> answer) {
    // The timer has no parent and deletes itself once it has answered. Call this before the
    // statement that opens the dialog: that statement blocks, and the timer can only tick inside
    // the dialog's own event loop.
    auto* timer = new QTimer;
    // The lambda copies the timer pointer and the answer because this function returns before the
    // first tick. What the answer itself captures by reference must outlive the dialog call.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, answer] {
        // With no modal widget, or one of another type, the cast gives null and the next tick
        // looks again.
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // Stopped before the answer runs: an answer may itself wait for the dialog, as the one
            // that reads the file list does, and a tick handled during that wait would call the
            // answer a second time.
            timer->stop();
            // A plain delete here would destroy the timer, and with it this lambda and its
            // captured answer, while both are still in use.
            timer->deleteLater();
            answer(dialog);
        }
    });
    timer->start(10);
}

// The widget dialog leaves its name field alone when that field has keyboard focus, and
// focus arrives on its own schedule; clearing it first makes the choice take effect.
void choose(QFileDialog* dialog, const std::string& path) {
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    // Qt writes paths with forward slashes, so a Windows path is converted first; elsewhere it
    // passes through as it is.
    dialog->selectFile(QDir::fromNativeSeparators(QString::fromStdString(path)));
    // The cast only gets past the access check. The call is virtual, so QFileDialog's own accept
    // still runs and closes the dialog the way its button would.
    static_cast<QDialog*>(dialog)->accept();  // public in the base class
}

// The answer copies what the dialog shows into locals and then chooses the file. Capturing by
// reference works because open_file returns only after the answer has closed the dialog.
TEST(QtDialogs, OpenDialogOffersTheFiltersAndReturnsTheChosenPath) {
    ScratchDir scratch;
    const std::string audio = speech::utf8_string(scratch / "会議.flac");
    // The file is created first so that there is an existing one to choose; the temporary stream
    // closes it at the end of the statement.
    std::ofstream(speech::utf8_path(audio)) << "x";
    ui::QtDialogs dialogs;
    QStringList filters;
    QString title;
    answer_next<QFileDialog>([&](QFileDialog* d) {
        filters = d->nameFilters();
        title = d->windowTitle();
        choose(d, audio);
    });
    const auto path = dialogs.open_file(nullptr, "音声ファイルを選択",
                                        {{"音声", "*.mp3 *.wav"}, {"全て", "*.*"}});
    EXPECT_EQ(path, audio);
    EXPECT_EQ(title.toStdString(), "音声ファイルを選択");
    // Each pair of label and patterns becomes one Qt filter string: "音声" with "*.mp3 *.wav" reads
    // "音声 (*.mp3 *.wav)".
    EXPECT_EQ(filters, (QStringList{"音声 (*.mp3 *.wav)", "全て (*.*)"}));

    // Each armed answer serves one dialog, so the second call needs its own. Cancelling must give
    // no path at all, which differs from an empty string.
    answer_next<QFileDialog>([](QFileDialog* d) { d->reject(); });
    EXPECT_EQ(dialogs.open_file(nullptr, "t", {{"全て", "*.*"}}), std::nullopt);
}

TEST(QtDialogs, SaveDialogSuggestsTheNameAndAddsTheDefaultExtension) {
    ScratchDir scratch;
    ui::QtDialogs dialogs;
    QStringList filters;
    QString suffix;
    QStringList suggested;
    answer_next<QFileDialog>([&](QFileDialog* d) {
        filters = d->nameFilters();
        suffix = d->defaultSuffix();
        // Read before choose() replaces the name, or the suggestion would be lost.
        suggested = d->selectedFiles();
        choose(d, speech::utf8_string(scratch / "notes"));
    });
    const auto path = dialogs.save_file(nullptr, ".md", {{"Markdown", "*.md"}}, "定例_議事録.md");
    // The chosen name "notes" has no extension, so the dialog appends its default suffix "md" and
    // the result ends in "notes.md".
    EXPECT_EQ(path, speech::utf8_string(scratch / "notes.md"));
    EXPECT_EQ(filters, QStringList{"Markdown (*.md)"});
    // The caller passes ".md" with the dot, while Qt keeps the suffix without it.
    EXPECT_EQ(suffix.toStdString(), "md");
    ASSERT_EQ(suggested.size(), 1);
    // Only the end is compared, because the folder in front of the name is whatever the dialog
    // started in.
    EXPECT_TRUE(suggested[0].endsWith("/定例_議事録.md")) << suggested[0].toStdString();

    answer_next<QFileDialog>([](QFileDialog* d) { d->reject(); });
    EXPECT_EQ(dialogs.save_file(nullptr, ".txt", {{"テキスト", "*.txt"}}, "a_議事録.txt"),
              std::nullopt);
}

TEST(QtDialogs, MessageBoxesShowTitleTextAndKind) {
    ui::QtDialogs dialogs;
    // The three methods share one signature, so a member pointer lets one loop check them all
    // against the icon each should show.
    const struct {
        void (ui::QtDialogs::*show)(QWidget*, const std::string&, const std::string&);
        QMessageBox::Icon icon;
    } cases[] = {{&ui::QtDialogs::error, QMessageBox::Critical},
                 {&ui::QtDialogs::warning, QMessageBox::Warning},
                 {&ui::QtDialogs::information, QMessageBox::Information}};
    for (const auto& c : cases) {
        QString title, text;
        // The starting icon and format differ from every expected value, so an answer that never
        // ran cannot pass the checks below.
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        Qt::TextFormat format = Qt::AutoText;
        answer_next<QMessageBox>([&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            format = box->textFormat();
            box->accept();
        });
        (dialogs.*c.show)(nullptr, "エラー", "保存: /tmp/a <b>.txt");
        EXPECT_EQ(title.toStdString(), "エラー");
        EXPECT_EQ(text.toStdString(), "保存: /tmp/a <b>.txt");
        EXPECT_EQ(icon, c.icon);
        EXPECT_EQ(format, Qt::PlainText);  // "<b>" is shown, not taken as markup
    }
}

// Qt's standard texts in the dialogs, in Japanese once its translations and ours are installed.
class QtDialogsInJapanese : public ::testing::Test {
protected:
    // Translators and the default locale belong to the whole application, so they are put back
    // here, also after a failed ASSERT has left the test body early. Otherwise later tests would
    // see Japanese texts.
    void TearDown() override {
        // A pointer stays null when the test did not install that translator or the installation
        // failed.
        for (QTranslator* t : {translator_, own_translator_}) {
            if (!t) continue;
            QCoreApplication::removeTranslator(t);
            delete t;
        }
        QLocale::setDefault(locale_before_);
    }
    QTranslator* translator_ = nullptr;
    QTranslator* own_translator_ = nullptr;
    // A default-constructed QLocale takes the current default, and the fixture is built before the
    // test body runs, so this holds the locale from before any change.
    const QLocale locale_before_;
};

TEST_F(QtDialogsInJapanese, SaveDialogAndMessageBoxSpeakJapanese) {
    translator_ = ui::install_qt_translations(*QCoreApplication::instance());
    ASSERT_NE(translator_, nullptr) << "qtbase_ja.qm not found (package qt6-translations-l10n)";
    ui::QtDialogs dialogs;
    std::map<std::string, std::string> labels;
    answer_next<QFileDialog>([&](QFileDialog* d) {
        const struct {
            const char* name;
            QFileDialog::DialogLabel label;
        } shown[] = {{"look_in", QFileDialog::LookIn},
                     {"file_name", QFileDialog::FileName},
                     {"file_type", QFileDialog::FileType},
                     {"accept", QFileDialog::Accept},
                     {"reject", QFileDialog::Reject}};
        // The labels are read while the dialog is open, since it is gone once save_file returns.
        for (const auto& s : shown) labels[s.name] = d->labelText(s.label).toStdString();
        // A picture for people to look at; whether it could be written is not checked.
        d->grab().save(QStringLiteral(OLVADIN_UI_TEST_OUTPUT_DIR "/save-dialog-ja.png"));
        d->reject();
    });
    dialogs.save_file(nullptr, ".md", {{"Markdown", "*.md"}}, "定例_議事録.md");
    // The "&" marks the letter used as the keyboard shortcut and is part of the label text.
    EXPECT_EQ(labels, (std::map<std::string, std::string>{{"look_in", "アドレス:"},
                                                          {"file_name", "ファイル名(&N):"},
                                                          {"file_type", "ファイルの種類:"},
                                                          {"accept", "保存(&S)"},
                                                          {"reject", "キャンセル"}}));

    std::string ok;
    answer_next<QMessageBox>([&](QMessageBox* box) {
        ok = box->button(QMessageBox::Ok)->text().toStdString();
        box->accept();
    });
    dialogs.information(nullptr, "完了", "保存: /tmp/a.md");
    // Qt's Japanese catalogue keeps "OK", as Japanese software does; a box that asks a
    // question gets Japanese buttons from the same catalogue.
    EXPECT_EQ(ok, "OK");
    // This box is never shown: its standard buttons get their texts when they are created, so the
    // translator has to be installed by then.
    QMessageBox question(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("m"),
                         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    EXPECT_EQ(question.button(QMessageBox::Yes)->text().toStdString(), "はい(&Y)");
    EXPECT_EQ(question.button(QMessageBox::Cancel)->text().toStdString(), "キャンセル");
}

// One row of a file dialog's list as it shows it: name, size, type, date.
using ListedRow = std::vector<std::string>;

// Waits until the list of `dialog` shows `names` with their types, then reads those rows.
std::map<std::string, ListedRow> listed_rows(QFileDialog* dialog,
                                             const std::vector<std::string>& names) {
    std::map<std::string, ListedRow> rows;
    auto* view = dialog->findChild<QTreeView*>();
    // Without a tree view there is nothing to wait for. The empty map then fails the caller's row
    // count.
    if (view == nullptr) return rows;
    // One attempt at reading the whole list, repeated by wait_until until it returns true.
    const auto read = [&] {
        // An earlier attempt may have stopped halfway, so each one starts from nothing.
        rows.clear();
        const QAbstractItemModel* model = view->model();
        // The model's rows hang below the folder on display, hence the view's root index as parent
        // of every lookup.
        const QModelIndex folder = view->rootIndex();
        for (int r = 0; r < model->rowCount(folder); ++r) {
            ListedRow row;
            for (int c = 0; c < model->columnCount(folder); ++c)
                row.push_back(model->index(r, c, folder).data().toString().toStdString());
            // The list fills in the details in the background.
            if (row.size() < 4 || row[2].empty() || row[3].empty()) return false;
            rows[row[0]] = row;
        }
        // Details alone are not enough: a listing that lacks a wanted name is read again too.
        // Additional rows do not hold it up.
        return std::all_of(names.begin(), names.end(), [&](const auto& n) { return rows.count(n); });
    };
    // The outcome of the wait is not passed on, so callers have to check the returned rows
    // themselves.
    wait_until(read);
    return rows;
}

TEST_F(QtDialogsInJapanese, FileDialogsListTypesSizesAndDatesInJapanese) {
    // Sets the default locale that dates and sizes are formatted with; TearDown restores the
    // earlier one.
    ui::use_japanese_locale();
    translator_ = ui::install_qt_translations(*QCoreApplication::instance());
    ASSERT_NE(translator_, nullptr) << "qtbase_ja.qm not found (package qt6-translations-l10n)";
    own_translator_ = ui::install_own_translations(*QCoreApplication::instance(),
                                                   QStringLiteral(OLVADIN_UI_TRANSLATIONS_DIR));
    ASSERT_NE(own_translator_, nullptr) << "olvadin_ja.qm not built in " OLVADIN_UI_TRANSLATIONS_DIR;
    ScratchDir folder;
    std::filesystem::create_directory(folder / "資料");
    const std::string notes = speech::utf8_string(folder / "メモ.txt");
    std::ofstream(speech::utf8_path(notes)) << "議事録";  // 9 bytes
    QFile file(QString::fromStdString(notes));
    // The file must be open for its time to be set. ReadWrite keeps the contents, where WriteOnly
    // would empty the file and change the size checked below.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // A fixed time makes the date column predictable. The list shows no seconds, so 14:07:09 is
    // expected as "14:07".
    ASSERT_TRUE(file.setFileTime(QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)),
                                 QFileDevice::FileModificationTime));
    file.close();

    ui::QtDialogs dialogs;
    const struct {
        const char* name;
        std::function<void()> open;
    } cases[] = {
        {"open", [&] { dialogs.open_file(nullptr, "音声ファイルを選択", {{"全て", "*.*"}}); }},
        {"save", [&] { dialogs.save_file(nullptr, ".txt", {{"テキスト", "*.txt"}}, "a_議事録.txt"); }}};
    for (const auto& c : cases) {
        std::map<std::string, ListedRow> rows;
        QStringList headers;
        answer_next<QFileDialog>([&](QFileDialog* d) {
            // The dialog opens in a folder of its own choosing, so it is sent to the scratch
            // folder before the list is read.
            d->setDirectory(QString::fromStdString(speech::utf8_string(folder.path())));
            rows = listed_rows(d, {"資料", "メモ.txt"});
            if (auto* view = d->findChild<QTreeView*>())
                for (int col = 0; col < view->model()->columnCount(); ++col)
                    headers << view->model()->headerData(col, Qt::Horizontal).toString();
            d->grab().save(
                QStringLiteral(OLVADIN_UI_TEST_OUTPUT_DIR "/%1-dialog-list-ja.png").arg(c.name));
            // Ends the blocking call behind c.open(); the path it returns is of no interest here.
            d->reject();
        });
        c.open();
        std::string listed;
        for (const auto& [name, row] : rows) listed += " " + name;
        // The scratch folder holds one folder and one file, so a different count means a listing
        // of another place or one that was never completed. The names found go into the message.
        ASSERT_EQ(rows.size(), 2u) << c.name << ":" << listed;
        EXPECT_EQ(headers, (QStringList{"名前", "サイズ", "タイプ", "更新日"})) << c.name;
        // Columns follow the headers: 0 name, 1 size, 2 type, 3 date. The three characters written
        // take three UTF-8 bytes each, which makes 9.
        EXPECT_EQ(rows["メモ.txt"][1], "9 バイト") << c.name;
        EXPECT_EQ(rows["メモ.txt"][3], "2024/03/05 14:07") << c.name;
        // The system names the file's type; whatever it says, it is not in English.
        const QString file_type = QString::fromStdString(rows["メモ.txt"][2]);
        EXPECT_FALSE(file_type.contains(QRegularExpression("[A-Za-z]")))
            << c.name << ": " << file_type.toStdString();
        // A folder has no size to show, which is also why listed_rows does not wait for that
        // column.
        EXPECT_EQ(rows["資料"][1], "") << c.name;
        // Qt names a folder "フォルダ"; Windows' own name for it ("ファイル フォルダー") says so too.
        EXPECT_NE(rows["資料"][2].find("フォルダ"), std::string::npos) << c.name << ": " << rows["資料"][2];
    }
}

TEST_F(QtDialogsInJapanese, MissingTranslationLeavesTheDialogsAsTheyAre) {
    ScratchDir empty;
    // Looking in an empty folder stands for a system without the catalogue: nothing is installed
    // and the result is null.
    translator_ = ui::install_qt_translations(*QCoreApplication::instance(),
                                             QString::fromStdString(speech::utf8_string(empty.path())));
    EXPECT_EQ(translator_, nullptr);
    QFileDialog dialog;
    // Sets the accept button to its save wording; an open dialog would label it differently. The
    // dialog is never shown, its label is just read.
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    EXPECT_EQ(dialog.labelText(QFileDialog::Accept).toStdString(), "&Save");
}

}  // namespace
}  // namespace olvadin::testing
