// The report's period from the query values "from", "to" and "host" (the input's first three
// lines): a period that is given is a real one of at most MAX_REPORT_DAYS days whose dates read
// back as they were written.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.h"
#include "tools/statistics_server/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string values[3];
    std::size_t at = 0;
    for (auto& value : values) {
        const auto end = text.find('\n', at);
        value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    using namespace std::chrono;
    const sys_days today{year(2024) / March / 5};
    const auto period = statistics_server::report_period_from(values[0], values[1], values[2], today);
    if (const auto* reason = std::get_if<std::string>(&period)) {
        FUZZ_CHECK(!reason->empty(), text);
        return 0;
    }
    const auto& chosen = std::get<statistics_server::report_period>(period);
    FUZZ_CHECK(chosen.first <= chosen.last, text);
    FUZZ_CHECK((chosen.last - chosen.first).count() < statistics_server::MAX_REPORT_DAYS, text);
    FUZZ_CHECK(values[0].empty() || statistics_server::day_text(chosen.first) == values[0], text);
    FUZZ_CHECK(values[1].empty() ? chosen.last == today : statistics_server::day_text(chosen.last) == values[1], text);
    FUZZ_CHECK(chosen.hostname.has_value() == !values[2].empty(), text);
    // The page and the CSV for the period are made without a fault.
    const statistics_server::day_figure figure{statistics_server::day_text(chosen.first), values[2], 5};
    FUZZ_CHECK(!statistics_server::report_html(chosen, {figure}, {values[2]}).empty(), text);
    FUZZ_CHECK(!statistics_server::report_csv({figure}).empty(), text);
    return 0;
}
