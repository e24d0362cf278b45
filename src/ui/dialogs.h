// The dialogs and message boxes of the window, behind an interface so that tests can answer
// them; QtDialogs shows the native ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace olvadin::ui {

// One entry of a file dialog's type list, e.g. {"音声", "*.mp3 *.wav"}.
struct FileFilter {
    std::string label;    // text shown in the list
    std::string pattern;  // glob patterns separated by single spaces
};

// "label (pattern)", the form Qt's file dialogs expect.
std::string filter_text(const FileFilter& filter);

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // One existing file; nullopt when cancelled. Paths are UTF-8.
    virtual std::optional<std::string> open_file(QWidget* parent, const std::string& title,
                                                 const std::vector<FileFilter>& filters) = 0;
    // A path to write; default_ext has its leading dot and is appended to a name typed
    // without an extension. nullopt when cancelled.
    virtual std::optional<std::string> save_file(QWidget* parent, const std::string& default_ext,
                                                 const std::vector<FileFilter>& filters,
                                                 const std::string& suggested_name) = 0;
    // Modal message boxes; each returns once the user has dismissed it.
    virtual void error(QWidget* parent, const std::string& title, const std::string& message) = 0;
    virtual void warning(QWidget* parent, const std::string& title,
                         const std::string& message) = 0;
    virtual void information(QWidget* parent, const std::string& title,
                             const std::string& message) = 0;
};

// The platform's file dialogs and Qt's message boxes.
class QtDialogs : public Dialogs {
public:
    std::optional<std::string> open_file(QWidget* parent, const std::string& title,
                                         const std::vector<FileFilter>& filters) override;
    std::optional<std::string> save_file(QWidget* parent, const std::string& default_ext,
                                         const std::vector<FileFilter>& filters,
                                         const std::string& suggested_name) override;
    void error(QWidget* parent, const std::string& title, const std::string& message) override;
    void warning(QWidget* parent, const std::string& title, const std::string& message) override;
    void information(QWidget* parent, const std::string& title,
                     const std::string& message) override;
};

}  // namespace olvadin::ui
