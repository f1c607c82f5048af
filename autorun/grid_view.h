#pragma once

// The cells of the shown page on the main window, made, placed, redrawn and taken down as the
// controller reports its refreshes, page changes and updates.

#include <QPointer>
#include <optional>
#include <vector>

#include "autorun/cell.h"

class QWidget;

namespace autorun {

class controller;
class devtool;
class main_window;

// The view of `state` on `window`: from now on the window draws what the controller reports (the
// waiting label, the cells, the page controls, the progress bars and the status line), and the
// controller's branch starts as the window's branch variable.
void attach_view(controller& state, main_window& window);

// The cells on the main window, in the order they were made; a cell may be gone (EXIT destroys the
// window) while a handler still runs: guarded pointers, null once it is.
[[nodiscard]] std::vector<QPointer<LabelGrid>>& shown_cells();

// Makes the cell of `tool` on the main window (the `hand` argument is not consulted), places it at
// `column` and `row` (the next free row when none), appends it to shown_cells() and returns it.
// The view of a refresh (attach_view) makes its cells as the refresh reports them, and places and
// shows them together when the refresh reports the page complete.
LabelGrid* add_element(QWidget* hand, const devtool& tool, int column = 0, std::optional<int> row = {});

// The cell that shows `tool` on the current page; null when it has none (another page, or the cell
// was destroyed by a page change, a branch change or EXIT).
[[nodiscard]] LabelGrid* cell_of(const devtool& tool);
// Takes every cell of the shown page off the grid and destroys it; shown_cells() is emptied.
void forget_cells();

// Redraws the cell of `tool` after its status, version or icon changed; nothing when it has none.
void update_element(const devtool& tool);
}  // namespace autorun
