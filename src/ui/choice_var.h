// A text value shared by a group of radio buttons: choosing a button sets the value to that
// button's own value, and the button holding the current value shows as selected.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <QPointer>
#include <QRadioButton>

namespace olvadin::ui {

class ChoiceVar {
public:
    explicit ChoiceVar(std::string value) : value_(std::move(value)) {}
    ~ChoiceVar();
    ChoiceVar(const ChoiceVar&) = delete;
    ChoiceVar& operator=(const ChoiceVar&) = delete;

    const std::string& get() const { return value_; }
    // Selects the bound button with this value; none is selected when no button has it.
    void set(const std::string& value);
    // Ties a radio button to this value; it may outlive this value.
    void bind(QRadioButton* button, std::string button_value);

private:
    void show_selection();

    std::string value_;
    std::vector<std::pair<QPointer<QRadioButton>, std::string>> buttons_;
    std::vector<QMetaObject::Connection> connections_;  // cut when this value goes away
};

}  // namespace olvadin::ui
