#pragma once

// The refresh's requests for the description copy and for every record's remote time and icon,
// sent together and applied in record order, so that records, files and log lines are those of one
// request after the other.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "autorun/repository_client.h"

namespace autorun {

class devtool;

class request_plan final {
public:
    // What the refresh asks of `server` for `records`: the description copy when `online_and_valid`;
    // times and icons when `fetch` (the records' links as their packaged description gives them).
    request_plan(const std::string& server, std::optional<credential_pair> auth,
                 const std::vector<std::shared_ptr<devtool>>& records, bool online_and_valid, bool fetch);

    // Sends every request at once and awaits all of them. Throws request_cancelled when the
    // launcher quits meanwhile.
    [[nodiscard]] QCoro::Task<> send(batch_cancel& cancel);

    // Applies the outcomes in record order: the description copy, then per record its description,
    // remote time and icon. A record whose links came out otherwise than planned asks on its own.
    // `between` is awaited after each record (the refresh lets the window answer there).
    [[nodiscard]] QCoro::Task<> apply(std::vector<std::shared_ptr<devtool>> records,
                                      std::function<QCoro::Task<>()> between) const;

private:
    struct record_requests {
        std::optional<std::string> dates_link, icon_link;
        std::optional<std::size_t> dates, icon;
    };

    std::string server_;
    std::optional<credential_pair> auth_;
    bool fetch_;
    std::vector<batch_request> requests_;
    std::optional<std::size_t> description_request_;
    std::string description_link_;
    std::vector<record_requests> planned_;
    std::vector<batch_result> results_;
};

}  // namespace autorun
