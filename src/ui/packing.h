// A small packing layout: each child takes a strip at the top of its container, or a column
// at its left or right, in the order placed, with margins outside it, optional filling and at
// most one expanding child per container. Built on Qt box layouts.
#pragma once

class QBoxLayout;
class QWidget;

namespace olvadin::ui {

enum class Side { top, left, right };
enum class Fill { none, x, y, both };

struct Pack {
    Side side = Side::top;  // top: a strip below the earlier ones; left/right: a column
    Fill fill = Fill::none;  // stretch across the strip or column in these directions
    bool expand = false;     // receives the container's spare room
    int left_px = 0;         // margins outside the child; neighbours' margins add up
    int right_px = 0;
    int top_px = 0;
    int bottom_px = 0;
};

// Packs the children of one container. A container is either a column (children placed at
// the top) or a row (children placed at the left or right); the first child placed at the
// right ends up rightmost.
class Packer {
public:
    enum class Direction { column, row };
    Packer(QWidget* container, Direction direction);
    void pack(QWidget* child, const Pack& how);

private:
    QBoxLayout* layout_;  // owned by the container
    Direction direction_;
    int left_count_ = 0;  // rows: children before the spacer that separates left from right
};

}  // namespace olvadin::ui
