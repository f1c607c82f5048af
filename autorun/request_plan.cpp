/*
 * Plans one batch of repository requests before records are loaded, then hands each record its
 * share of the results. The constructor queues the description document when online and, when
 * fetching, a HEAD for each record's dates and a GET for its icon, keeping each request's position
 * in the batch. send() must finish before apply(): apply() reads results_ by those positions. A
 * record whose links came out otherwise than planned downloads its own dates or icon instead.
 */
#include "autorun/request_plan.h"

#include <fstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "modules/gui/tk_utils.h"

#include "autorun/branch.h"
#include "autorun/catalogue.h"
#include "autorun/devtool.h"
#include "autorun/state.h"

namespace autorun {
namespace {

// Yields nothing, rather than throwing, when the packaged file is missing or not valid JSON.
std::optional<nlohmann::json> packaged_description() {
    try {
        std::ifstream in(modules::tk_utils::resource_path("resources/desc/description.json"), std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return nlohmann::json::parse(in);
    } catch (const std::exception&) {
        // load_description meets the same fault for the first record and passes it on there.
        return std::nullopt;
    }
}

}  // namespace

request_plan::request_plan(const std::string& server, std::optional<credential_pair> auth,
                           const std::vector<std::shared_ptr<devtool>>& records, bool online_and_valid, bool fetch)
    : server_(server), auth_(std::move(auth)), fetch_(fetch), planned_(records.size()) {
    if (online_and_valid) {
        description_link_ = server + BRANCH_NAME.path + "/desc/description.json";
        // Taken before the push, so the index equals this request's position in the batch and in
        // results_.
        description_request_ = requests_.size();
        requests_.push_back({.head_only = false, .url = description_link_, .options = {}});
    }
    if (!fetch) {
        return;
    }
    const std::optional<nlohmann::json> description = packaged_description();
    const device_family family = device_family_of(device_data);
    for (std::size_t i = 0; i < records.size(); ++i) {
        // A copy, so the visibility guessed here shapes the links without changing the record
        // itself.
        devtool probe = *records[i];
        // Without a packaged description every probe counts as not visible.
        probe.device_visible = description && visible_after_description(probe, *description, family);
        record_requests& plan = planned_[i];
        plan.dates_link = probe.dates_link(server);
        plan.icon_link = probe.icon_link(server);
        if (plan.dates_link) {
            plan.dates = requests_.size();
            requests_.push_back({.head_only = true, .url = *plan.dates_link, .options = devtool::dates_options()});
        }
        if (plan.icon_link) {
            plan.icon = requests_.size();
            requests_.push_back({.head_only = false, .url = *plan.icon_link, .options = {}});
        }
    }
}

QCoro::Task<> request_plan::send(batch_cancel& cancel) {
    if (!requests_.empty()) {
        LOG_DEBUG(log(), fmt::format("fetching {} documents, times and icons", requests_.size()));
        // send_all returns results in the order of requests_, which keeps every stored index
        // valid.
        results_ = co_await launcher_repository_client().send_all(requests_, auth_, &cancel);
    }
}

QCoro::Task<> request_plan::apply(std::vector<std::shared_ptr<devtool>> records,
                                  std::function<QCoro::Task<>()> between) const {
    if (description_request_) {
        LOG_DEBUG(log(), description_link_);
        // value() rethrows a failed description request, so apply() then ends before any record is
        // loaded.
        store_description(results_[*description_request_].value());
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        // between() runs only between records, never before the first or after the last.
        if (i > 0) {
            co_await between();
        }
        devtool& record = *records[i];
        LOG_DEBUG(log(), record.name);
        record.load_description();
        if (!fetch_) {
            continue;
        }
        const record_requests& plan = planned_[i];
        // The plan rests on the packaged description read ahead; should the record have come out
        // otherwise, it asks on its own, as it would have without the plan.
        if (record.dates_link(server_) == plan.dates_link) {
            // A record with no dates link planned no request, so nothing is applied for it.
            if (plan.dates) {
                record.apply_dates(results_[*plan.dates]);
            }
        } else {
            co_await record.download_dates(server_, auth_);
        }
        if (record.icon_link(server_) == plan.icon_link) {
            if (plan.icon) {
                LOG_DEBUG(log(), *plan.icon_link);
                record.apply_icon(results_[*plan.icon]);
            }
        } else {
            co_await record.download_icon(server_, auth_);
        }
    }
}

}  // namespace autorun
