#include "ui/packing.h"

#include <QBoxLayout>
#include <QWidget>

namespace olvadin::ui {

Packer::Packer(QWidget* container, Direction direction)
    : layout_(direction == Direction::column ? static_cast<QBoxLayout*>(new QVBoxLayout(container))
                                             : new QHBoxLayout(container)),
      direction_(direction) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // The window may be made smaller than its content; the last children then get less.
    if (container->isWindow()) layout_->setSizeConstraint(QLayout::SetNoConstraint);
    // In a row the spare width lies between the left and the right columns.
    if (direction_ == Direction::row) layout_->addStretch(1);
}

void Packer::pack(QWidget* child, const Pack& how) {
    const bool fill_x = how.fill == Fill::x || how.fill == Fill::both;
    const bool fill_y = how.fill == Fill::y || how.fill == Fill::both;
    Qt::Alignment align;
    if (!fill_x) align |= Qt::AlignHCenter;
    if (!fill_y) align |= Qt::AlignVCenter;

    // The cell carries the margins; the child is centred in it unless it fills.
    auto* cell = new QVBoxLayout;
    cell->setContentsMargins(how.left_px, how.top_px, how.right_px, how.bottom_px);
    cell->setSpacing(0);
    cell->addWidget(child, 0, align);

    // An expanding child gets what the others leave, so its own preferred size must not
    // squeeze them.
    if (how.expand) {
        QSizePolicy policy = child->sizePolicy();
        if (direction_ == Direction::column)
            policy.setVerticalPolicy(QSizePolicy::Ignored);
        else
            policy.setHorizontalPolicy(QSizePolicy::Ignored);
        child->setSizePolicy(policy);
    }
    const int stretch = how.expand ? 1 : 0;
    if (direction_ == Direction::column) {
        layout_->addLayout(cell, stretch);
    } else if (how.side == Side::right) {
        layout_->insertLayout(left_count_ + 1, cell, stretch);
    } else {
        layout_->insertLayout(left_count_++, cell, stretch);
    }
}

}  // namespace olvadin::ui
