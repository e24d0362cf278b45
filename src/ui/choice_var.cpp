#include "ui/choice_var.h"

namespace olvadin::ui {

ChoiceVar::~ChoiceVar() {
    for (const QMetaObject::Connection& c : connections_) QObject::disconnect(c);
}

void ChoiceVar::set(const std::string& value) {
    value_ = value;
    show_selection();
}

void ChoiceVar::bind(QRadioButton* button, std::string button_value) {
    // The buttons are not auto-exclusive: the value alone decides which one is selected, so
    // that a value no button holds leaves all of them clear.
    button->setAutoExclusive(false);
    buttons_.emplace_back(button, button_value);
    connections_.push_back(QObject::connect(
        button, &QRadioButton::clicked, button, [this, button_value](bool) { set(button_value); }));
    show_selection();
}

void ChoiceVar::show_selection() {
    for (auto& [button, value] : buttons_) {
        if (button) button->setChecked(value == value_);
    }
}

}  // namespace olvadin::ui
