/*
 * Builds the title label in the main window's grid at row 0, column 1, keeps its text in
 * label_text and opens the login dialog on a left press.
 */
#include "autorun/title_label.h"

#include "modules/gui/grid.h"
#include "modules/gui/press_label.h"

#include "autorun/application.h"
#include "autorun/login.h"
#include "autorun/main_window.h"
#include "autorun/server_selection.h"

namespace autorun {

namespace tk = modules::tk_utils;

void update_label() {
    main_window* window = root.data();
    // Without a main window nothing is made, and label_text keeps whatever it held before.
    if (window == nullptr) {
        return;
    }
    label_text = std::string("DevTools updater") + (nexus_selection.internal_nexus_reachable ? "" : "\nLOGIN");
    auto* label = new tk::press_label(QString::fromStdString(*label_text), window);
    label->setObjectName("title_label");
    label->setAlignment(Qt::AlignCenter);
    label->setFont(helvetica(20));
    tk::set_text_size(label, 15, std::nullopt);
    QObject::connect(label, &tk::press_label::left_pressed, label, [] { get_nexus_login_and_pass(); });
    tk::grid(window->grid(), label, {.row = 0, .column = 1});
}

}  // namespace autorun
