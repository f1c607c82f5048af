#include "autorun/branch_menu.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "modules/gui/grid.h"

#include "autorun/application.h"
#include "autorun/catalogue.h"
#include "autorun/main_window.h"
#include "autorun/quit.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/view_gate.h"

namespace autorun {
namespace {

namespace tk = modules::tk_utils;
namespace fs = std::filesystem;

// The integer value of a menu value "N/", for ordering; texts that are no number order last.
long long pull_request_number(const std::string& value) {
    const std::string digits = value.empty() || value.back() != '/' ? value : value.substr(0, value.size() - 1);
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(digits.c_str(), &end, 10);
    if (digits.empty() || end == nullptr || *end != '\0') {
        return LLONG_MIN;
    }
    return number;  // out of range: strtoll gives the nearest bound, which still orders right
}

bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> pull_request_folders() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("dist/pull-requests", error)) {
        names.push_back(entry.path().filename().string());
    }
    if (error) {
        LOG_DEBUG(log(), "no folder dist/pull-requests: the branch menu offers no pull request");
    }
    return names;
}

}  // namespace

std::vector<std::string> branch_menu_pull_requests(const std::vector<std::pair<std::string, std::string>>& online_pairs,
                                                   const std::vector<std::string>& offline_folders, bool offline) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (offline) {
        for (const std::string& folder : offline_folders) {
            if (all_digits(folder)) {
                pairs.emplace_back(folder + "/", folder + "/");
            }
        }
    } else {
        const std::size_t keep = std::min<std::size_t>(online_pairs.size(), BRANCH_MENU_PULL_REQUESTS);
        pairs.assign(online_pairs.end() - static_cast<std::ptrdiff_t>(keep), online_pairs.end());
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return pull_request_number(a.first) > pull_request_number(b.first);
    });
    std::vector<std::string> labels;
    for (const auto& pair : pairs) {
        labels.push_back(pair.second);
    }
    return labels;
}

QCoro::Task<> show_hidden_branch_option() {
    QPointer<main_window> window = root.data();
    // Built once: a press that comes while the list is fetched, or after, does nothing. View
    // changes wait meanwhile, like the menu.
    if (window == nullptr || gate().holds(view_gate::activity::branch_menu) ||
        !tk::grid_info(window->grid(), window->branch_name_lab)) {
        co_return;
    }
    std::vector<pull_request_pair> online;
    server_selection selection;
    {
        const view_gate::hold building(view_gate::activity::branch_menu);
        // One selection's URL and flags: a selection under way is awaited, never read in halves.
        selection = co_await settled_server_selection();
        online = co_await download_pull_requests_list(selection.nexus_server_url, nexus_auth.auth);
    }
    if (window.isNull() || root.data() != window || quitting()) {
        co_return;  // the window went while the list was fetched
    }
    const bool offline = !selection.online();
    for (std::string& label :
         branch_menu_pull_requests(online, offline ? pull_request_folders() : std::vector<std::string>{}, offline)) {
        branch_list.push_back(std::move(label));
    }

    tk::grid_forget(window->grid(), window->branch_name_lab);
    auto* menu = new QComboBox(window);
    menu->setObjectName("branch_menu");
    menu->setFont(helvetica(20));
    menu->view()->setFont(helvetica(20));
    for (const std::string& entry : branch_list) {
        menu->addItem(QString::fromStdString(entry));
    }
    // The button shows the branch variable's value, also one that is no entry of the list.
    auto show_value = [menu](const QString& value) {
        const int index = menu->findText(value, Qt::MatchExactly);
        menu->setCurrentIndex(index);
        if (index < 0) {
            menu->setPlaceholderText(value);
        }
    };
    show_value(window->branch->get());
    QObject::connect(window->branch, &text_variable::written, menu, show_value);
    // Choosing an entry writes the variable, also when it is the entry already shown.
    QObject::connect(menu, &QComboBox::activated, window->branch,
                     [menu, branch = window->branch](int index) { branch->set(menu->itemText(index)); });
    tk::set_text_size(menu, 9, 2);
    // A combo box draws its text from the left edge, as the menu button's anchor asks.
    tk::grid(window->grid(), menu, {.row = 0, .column = 0, .padx = 10, .pady = 5, .alignment = tk::sticky::fill_x});
}
}  // namespace autorun
