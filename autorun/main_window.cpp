#include "autorun/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <cstdlib>

#include "modules/gui/grid.h"
#include "modules/gui/message_box.h"
#include "modules/gui/tk_utils.h"
#include "modules/utils.h"

#include "autorun/application.h"
#include "autorun/icon.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"

namespace autorun {
namespace {

namespace tk = modules::tk_utils;

constexpr const char* WINDOW_TITLE = "DevTools updater";
constexpr int VERSION_WRAP_LENGTH_px = 200;

template <typename Widget>
Widget* make(QWidget* parent, const char* object_name, const QString& text, std::optional<QFont> font = std::nullopt) {
    auto* widget = new Widget(text, parent);
    widget->setObjectName(object_name);
    if (font) {
        widget->setFont(*font);
    }
    return widget;
}

// A label that wraps its text at `wrap_length` pixels and is as large as the wrapped text, every
// line of it. Measured from the top: centred vertically in a rectangle of unbounded height, the
// text's lines fall outside what the metrics can place, and the label was cut to one line.
void set_wrap_length(QLabel* label, int wrap_length) {
    label->setWordWrap(true);
    const int horizontal = int(label->alignment() & Qt::AlignHorizontal_Mask);
    const QRect text =
        QFontMetrics(label->font())
            .boundingRect(QRect(0, 0, wrap_length, 0), horizontal | Qt::AlignTop | Qt::TextWordWrap, label->text());
    const int extra = 2 * (label->margin() + label->frameWidth());
    label->setFixedSize(text.width() + extra, text.height() + extra);
}

}  // namespace

QFont helvetica(int points) {
    QFont font("Helvetica");
    font.setPointSize(points);
    return font;
}

text_variable::text_variable(const QString& initial, QObject* parent) : QObject(parent), value_(initial) {}

void text_variable::set(const QString& value) {
    value_ = value;
    Q_EMIT written(value_);
}

main_window::main_window() : grid_(new QGridLayout(this)) {
    setObjectName("root");
    // Self-owned top-level window: deleted when it is closed or destroyed by exit().
    setAttribute(Qt::WA_DeleteOnClose);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(0);
    // The grid keeps its natural size in the top left corner of the window.
    grid_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The window keeps the geometry its placement gives it (700 x 980) for its whole life: what the
    // grid asks for never resizes it. A window that followed the grid grew below a 1024-pixel screen
    // whenever a refresh had a full page, the page controls and the waiting label in the grid at
    // once, and never shrank again. The parts are sized to fit 980 pixels instead.
    grid_->setSizeConstraint(QLayout::SetNoConstraint);
}

void main_window::build_widgets(const std::string& initial_branch) {
    const QString branch_name = QString::fromStdString(initial_branch);

    version_lab =
        make<QLabel>(this, "version_lab",
                     QString::fromStdString(modules::utils::get_tool_full_version(modules::utils::own_program_path())),
                     helvetica(12));
    version_lab->setAlignment(Qt::AlignCenter);
    set_wrap_length(version_lab, VERSION_WRAP_LENGTH_px);
    tk::grid(grid_, version_lab, {.row = 1, .column = 1, .alignment = tk::sticky::north});

    branch = new text_variable(branch_name, this);
    branch->setObjectName("branch");

    branch_name_lab = make<tk::press_label>(this, "branch_name_lab", "branch: " + branch_name, helvetica(15));
    branch_name_lab->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    tk::set_text_size(branch_name_lab, std::nullopt, 2);
    tk::grid(grid_, branch_name_lab, {.row = 0, .column = 0, .padx = 10, .pady = 5, .alignment = tk::sticky::fill_x});

    update_all_btn = make<QPushButton>(this, "update_all_btn", "update all", helvetica(25));
    tk::set_text_size(update_all_btn, 9, 2);
    tk::grid(grid_, update_all_btn, {.row = 1, .column = 0, .padx = 10, .alignment = tk::sticky::fill_x});

    exit_btn = make<QPushButton>(this, "exit_btn", "EXIT", helvetica(25));
    tk::set_text_size(exit_btn, 9, 3);
    tk::grid(grid_, exit_btn, {.row = 0, .column = 2, .rowspan = 2, .padx = 10, .alignment = tk::sticky::east});
    connect(exit_btn, &QPushButton::clicked, this, [] { autorun::exit(); });

    // The page controls are placed by the refresh when there is more than one page.
    next_page_btn = make<QPushButton>(this, "next_page_btn", "next ->", helvetica(25));
    tk::set_text_size(next_page_btn, std::nullopt, 3);
    next_page_btn->hide();

    last_page_btn = make<QPushButton>(this, "last_page_btn", "<- last", helvetica(25));
    tk::set_text_size(last_page_btn, std::nullopt, 3);
    last_page_btn->hide();

    page_number_lab = make<QLabel>(this, "page_number_lab", "page", helvetica(25));
    page_number_lab->setAlignment(Qt::AlignCenter);
    tk::set_text_size(page_number_lab, std::nullopt, 2);
    page_number_lab->hide();

    wait_label = make<QLabel>(this, "wait_label", "grabbing info from server...", helvetica(20));
    wait_label->setAlignment(Qt::AlignCenter);
    tk::grid(grid_, wait_label, {.row = 5, .column = 0, .columnspan = 3, .pady = 15, .alignment = tk::sticky::fill_x});

    // Row 101 keeps the status line below every row the tool cells may take.
    bottom_status_label = make<QLabel>(this, "bottom_status_label", QString());
    bottom_status_label->setAlignment(Qt::AlignCenter);
    tk::grid(grid_, bottom_status_label, {.row = 101, .column = 0, .columnspan = 3, .alignment = tk::sticky::centre});
}

main_window& create_root() {
    auto* window = new main_window;  // owns itself, see main_window
    root = window;
    window->hide();
    forget_quitting();
    // The event loop runs until the main window is destroyed (EXIT or a close).
    QObject::connect(window, &QObject::destroyed, QCoreApplication::instance(), &quit_launcher);
    return *window;
}

void schedule_window_placement(main_window& window) {
    QTimer::singleShot(500, &window, [&window] {
        const QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
        if (screen == nullptr) {
            return;
        }
        const QRect available = screen->availableGeometry();
        const QSize size = window.isVisible() ? window.frameGeometry().size() : window.sizeHint();
        // Like a window manager's centring: never above or left of the screen's usable area.
        const QPoint top_left(std::max(available.left(), available.center().x() - size.width() / 2),
                              std::max(available.top(), available.center().y() - size.height() / 2));
        window.move(top_left);
    });
    QTimer::singleShot(550, &window, [&window] {
        // "700x980+15+15"
        window.resize(700, 980);
        window.move(15, 15);
    });
    QTimer::singleShot(600, &window, [&window] { window.show(); });
}

void build_main_window(main_window& window, const std::string& initial_branch) {
    forget_first_selection();
    window.setWindowTitle(WINDOW_TITLE);
    window.build_widgets(initial_branch);
    gui_icon_path = tk::resource_path("resources/gui_icons/");
    tk::add_tk_icon(&window, tk::resource_path("resources/desktop_icons") + "/autorun.ico");
}

void main_window::closeEvent(QCloseEvent* event) {
    mark_quitting();
    QWidget::closeEvent(event);
}

void exit() {
    modules::utils::hide_on_screen_keyboard(false);
    mark_quitting();
    if (root) {
        // Called from a handler of one of the window's own widgets: destroy it once that returns.
        root->deleteLater();
    }
}

void exit_with_error(const std::string& error_message) {
    modules::utils::hide_on_screen_keyboard(false);
    LOG_ERROR(log(), error_message);
    if (root) {
        root->hide();
    }
    tk::show_error(root, "ERROR", QString::fromStdString(error_message));
    delete root.data();  // the self-owned main window, see main_window
    log()->flush();
    std::exit(0);
}

}  // namespace autorun
