#include "autorun/grid_view.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <stdexcept>
#include <utility>

#include "modules/gui/grid.h"

#include "autorun/application.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/icon.h"
#include "autorun/main_window.h"
#include "autorun/state.h"

namespace autorun {

namespace tk = modules::tk_utils;

std::vector<QPointer<LabelGrid>>& shown_cells() {
    static std::vector<QPointer<LabelGrid>> cells;
    return cells;
}

namespace {

// The cell of `tool` on the main window, made but neither placed nor shown; appended to
// shown_cells(). Its icon is `icon` when one was composed already.
LabelGrid* make_element(const devtool& tool, const QImage& icon = {}) {
    main_window* window = root.data();
    if (window == nullptr) {
        throw std::logic_error("add_element needs the main window");
    }
    // Made hidden: a child shown on a shown window lays the whole window out at once.
    QPixmap image = icon.isNull() ? compose_icon(tool, add_element_icon_size()) : QPixmap::fromImage(icon);
    auto* cell = new LabelGrid(window, {std::move(image), tool.fullname, tool.desc, tool.ts, tool.local_version});
    cell->record = &tool;
    shown_cells().emplace_back(cell);
    return cell;
}

void place_element(main_window& window, LabelGrid* cell, int column, std::optional<int> row) {
    tk::grid(window.grid(), cell,
             {.row = row ? *row : window.grid()->rowCount(), .column = column, .alignment = tk::sticky::fill_x});
}

// The cells a refresh has made for the page it is placing, with their places: they are placed and
// shown together when the page is complete, so that the window is laid out and drawn once for the
// page instead of once per cell, and never shows a half-built page under the waiting label.
struct cell_to_place {
    QPointer<LabelGrid> cell;
    cell_position place;
};

std::vector<cell_to_place>& cells_to_place() {
    static std::vector<cell_to_place> cells;
    return cells;
}

void place_made_cells(main_window& window) {
    for (const cell_to_place& made : std::exchange(cells_to_place(), {})) {
        if (made.cell) {
            place_element(window, made.cell.data(), made.place.column, made.place.row);
        }
    }
}

}  // namespace

LabelGrid* add_element(QWidget* /*hand*/, const devtool& tool, int column, std::optional<int> row) {
    LabelGrid* cell = make_element(tool);
    place_element(*root, cell, column, row);
    return cell;
}

LabelGrid* cell_of(const devtool& tool) {
    for (const QPointer<LabelGrid>& cell : shown_cells()) {
        if (cell && cell->record == &tool) {
            return cell.data();
        }
    }
    return nullptr;
}

void forget_cells() {
    cells_to_place().clear();
    main_window* window = root.data();
    for (const QPointer<LabelGrid>& cell : shown_cells()) {
        if (!cell) {
            continue;
        }
        if (window != nullptr) {
            tk::grid_forget(window->grid(), cell.data());
        }
        cell->record = nullptr;
        cell->deleteLater();
    }
    shown_cells().clear();
}

void update_element(const devtool& tool) {
    if (LabelGrid* cell = cell_of(tool)) {
        cell->update_content(
            {compose_icon(tool, ICON_DISPLAY_px), tool.fullname, tool.desc, tool.ts, tool.local_version});
    }
}

// ---- the view of the controller ----------------------------------------------------------------

void attach_view(controller& state, main_window& window) {
    shown_cells().clear();  // cells of an earlier window
    state.branch = window.branch->get().toStdString();
    QGridLayout* grid = window.grid();
    QObject::connect(&state, &controller::view_taken_down, &window, [&window, grid] {
        forget_cells();
        window.wait_label->setText("grabbing info from server...");
        tk::grid(grid, window.wait_label,
                 {.row = 5, .column = 0, .columnspan = 3, .pady = 15, .alignment = tk::sticky::fill_x});
    });
    QObject::connect(&state, &controller::waiting_text_changed, &window,
                     [&window](const QString& text) { window.wait_label->setText(text); });
    QObject::connect(&state, &controller::cells_cleared, &window, [] { forget_cells(); });
    QObject::connect(&state, &controller::cell_added, &window,
                     [&window](const devtool* tool, cell_position place, const QImage& icon) {
                         LabelGrid* cell = nullptr;
                         try {
                             cell = make_element(*tool, icon);
                         } catch (...) {
                             // The refresh ends here: what it made so far stays placed.
                             place_made_cells(window);
                             throw;
                         }
                         cells_to_place().push_back({cell, place});
                     });
    QObject::connect(
        &state, &controller::page_completed, &window, [&window, grid](bool hidden, const QString& page_label) {
            // The page's cells, the page controls and the waiting label change in one layout of
            // the window, done once they all are where the page wants them.
            grid->setEnabled(false);
            place_made_cells(window);
            tk::grid(grid, window.last_page_btn,
                     {.row = 4, .column = 0, .padx = 10, .pady = 5, .alignment = tk::sticky::fill_x});
            tk::grid(grid, window.next_page_btn,
                     {.row = 4, .column = 2, .padx = 10, .pady = 5, .alignment = tk::sticky::fill_x});
            window.page_number_lab->setText(page_label);
            tk::grid(grid, window.page_number_lab, {.row = 4, .column = 1, .alignment = tk::sticky::fill_x});
            if (hidden) {
                tk::grid_forget(grid, window.last_page_btn);
                tk::grid_forget(grid, window.next_page_btn);
                tk::grid_forget(grid, window.page_number_lab);
            }
            tk::grid_forget(grid, window.wait_label);
            grid->setEnabled(true);
            grid->activate();
        });
    QObject::connect(&state, &controller::record_redraw, &window, [](const devtool* tool) { update_element(*tool); });
    QObject::connect(&state, &controller::progress_started, &window, [](const devtool* tool) {
        if (LabelGrid* cell = cell_of(*tool)) {
            cell->add_progressbar();
        }
    });
    QObject::connect(&state, &controller::progress_changed, &window, [](const devtool* tool, double percentage) {
        LabelGrid* cell = cell_of(*tool);
        if (cell != nullptr && cell->progress != nullptr) {
            cell->update_progressbar(percentage);
            cell->update();
        }
    });
    QObject::connect(&state, &controller::status_text_changed, &window, [&window](const QString& text) {
        if (window.bottom_status_label != nullptr) {
            window.bottom_status_label->setText(text);
            window.bottom_status_label->update();
        }
    });
}
}  // namespace autorun
