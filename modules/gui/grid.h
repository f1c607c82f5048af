#pragma once

#include <Qt>
#include <optional>

class QGridLayout;
class QWidget;

namespace modules::tk_utils {

// How a widget sits in its grid cell. No horizontal flag means that it fills the cell's width;
// a vertical flag is always set, so that no widget is stretched to the row's height.
namespace sticky {
inline constexpr Qt::Alignment fill_x = Qt::AlignVCenter;
inline constexpr Qt::Alignment centre = Qt::AlignCenter;
inline constexpr Qt::Alignment east = Qt::AlignRight | Qt::AlignVCenter;
inline constexpr Qt::Alignment north = Qt::AlignTop | Qt::AlignHCenter;
}  // namespace sticky

struct grid_options {
    int row = 0;
    int column = 0;
    int rowspan = 1;
    int columnspan = 1;
    int padx = 0;  // pixels left and right, outside the widget
    int pady = 0;  // pixels above and below, outside the widget
    Qt::Alignment alignment = sticky::centre;
};

// Places `widget` into `layout` (again, when it is there already) and shows it.
void grid(QGridLayout* layout, QWidget* widget, const grid_options& options);

// Takes `widget` off `layout` and hides it; it keeps its settings for a later grid().
void grid_forget(QGridLayout* layout, QWidget* widget);

// The grid options `widget` was placed with, or nothing when it is not on `layout`.
[[nodiscard]] std::optional<grid_options> grid_info(QGridLayout* layout, QWidget* widget);

// Sizes a text widget in text units of its own font: `width_chars` times the width of "0" and
// `height_lines` times the line spacing, plus what the widget's style adds around its text.
// A given height is fixed; a given width is the least width (a filling widget may grow).
void set_text_size(QWidget* widget, std::optional<int> width_chars, std::optional<int> height_lines);

}  // namespace modules::tk_utils
