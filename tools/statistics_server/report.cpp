/*
 * Turns a report's period and its daily figures into what the server sends back.
 * report_period_from checks the query's from, to, host and page values and fills a report_period.
 * report_html builds the HTML page from that period, the figures, the host names and the extent: a
 * form, a note on how many hosts are listed, a paging line, an SVG bar chart from bar_chart and a
 * table. report_csv writes the same figures as CSV. day_text and parse_day convert between
 * YYYY-MM-DD and sys_days, page_query builds the query string that paging and CSV links carry, and
 * html_escape, url_encode and csv_field fit text into HTML, URLs and CSV cells.
 */
#include "report.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

namespace statistics_server {

namespace {

using namespace std::chrono;

// A tool's colour is picked by its index in the sorted tool list modulo the ten entries, so the
// eleventh tool shares the first one's colour.
constexpr std::array<const char*, 10> PALETTE{"#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f",
                                              "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ac"};

// True only when the whole text is a number: "1a" and an empty text fail, and so does "+1", which
// from_chars does not take.
bool parse_number(std::string_view text, int& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The bar chart: one column per day, stacked by tool, the y axis in hours. `tools` is sorted and
// holds every tool of `figures`.
std::string bar_chart(const report_period& period, const std::vector<day_figure>& figures,
                      const std::vector<std::string>& tools) {
    // Both ends count, so a period whose first and last day are the same has one day.
    const int days = static_cast<int>((period.last - period.first).count()) + 1;
    // The day of each figure as an offset into the period; figures outside it are not drawn.
    std::vector<int> offsets;
    offsets.reserve(figures.size());
    std::vector<long long> day_totals(static_cast<std::size_t>(days), 0);
    for (const auto& figure : figures) {
        // A figure whose day does not parse or lies outside the period gets offset -1 and is left
        // out of the totals and the bars, though its tool still appears in the legend.
        const auto day = parse_day(figure.day);
        const int offset = day ? static_cast<int>((*day - period.first).count()) : -1;
        offsets.push_back(offset >= 0 && offset < days ? offset : -1);
        if (offsets.back() >= 0) {
            day_totals[static_cast<std::size_t>(offsets.back())] += figure.seconds;
        }
    }
    const long long peak = day_totals.empty() ? 0 : *std::max_element(day_totals.begin(), day_totals.end());
    // The axis goes to the next whole hour above the busiest day (at least one hour).
    const long long axis_top = std::max<long long>(3600, (peak + 3599) / 3600 * 3600);

    // 720 px shared out among the days within 4 and 40 px each: 7 days give 40 px each (280 px of
    // plot), 366 days give 4 px each (1464 px).
    const int bar_width = std::clamp(720 / days, 4, 40);
    const int left = 60, top = 20, plot_height = 240, bottom = 60;
    const int plot_width = bar_width * days;
    const int legend_top = top + plot_height + bottom;
    const int legend_rows = static_cast<int>(tools.size());
    const int width = left + plot_width + 20;
    // The legend below the plot takes 18 px per tool, so the image grows with the number of tools.
    const int height = legend_top + 18 * legend_rows + 10;

    std::string svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
        "role=\"img\" aria-label=\"running time per day\" font-family=\"sans-serif\" font-size=\"11\">\n",
        width, height);
    // Five grid lines at quarters of the axis, each labelled h:mm; with axis_top 7200 the first
    // one above zero reads "0:30 h".
    for (int tick = 0; tick <= 4; ++tick) {
        const long long value = axis_top * tick / 4;
        const int y = top + plot_height - static_cast<int>(plot_height * tick / 4);
        svg += fmt::format(
            "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#ddd\"/>"
            "<text x=\"{3}\" y=\"{4}\" text-anchor=\"end\">{5}</text>\n",
            left, y, left + plot_width, left - 4, y + 4, fmt::format("{}:{:02d} h", value / 3600, value % 3600 / 60));
    }
    // The height already drawn for each day, so each figure's rectangle is stacked on top of the
    // earlier figures of its day in the order of `figures`.
    std::vector<double> stacked(static_cast<std::size_t>(days), 0.0);
    for (std::size_t f = 0; f < figures.size(); ++f) {
        if (offsets[f] < 0) {
            continue;
        }
        const auto& figure = figures[f];
        const int x = left + offsets[f] * bar_width;
        double& below = stacked[static_cast<std::size_t>(offsets[f])];
        // Heights are proportional to seconds; since a day's total is at most axis_top, a stack
        // never rises above the plot.
        const double h = static_cast<double>(plot_height) * static_cast<double>(figure.seconds) / axis_top;
        // The index in the sorted tool list picks the same colour as that tool's legend entry
        // below; this needs `tools` sorted and holding every drawn tool, as report_html makes it.
        const auto tool_index = std::lower_bound(tools.begin(), tools.end(), figure.tool) - tools.begin();
        svg += fmt::format(
            "<rect x=\"{}\" y=\"{:.2f}\" width=\"{}\" height=\"{:.2f}\" fill=\"{}\">"
            "<title>{}</title></rect>\n",
            x + 1, top + plot_height - below - h, std::max(1, bar_width - 2), h,
            PALETTE[static_cast<std::size_t>(tool_index) % PALETTE.size()],
            html_escape(fmt::format("{} {}: {}", figure.day, figure.tool, duration_text(figure.seconds))));
        below += h;
    }
    // Keeps the day labels to about 24: for 7 days every day is labelled, for 366 days (366 + 23)
    // / 24 = 16 and every sixteenth day is.
    const int label_every = std::max(1, (days + 23) / 24);
    for (int d = 0; d < days; d += label_every) {
        const int cx = left + d * bar_width + bar_width / 2;
        const int cy = top + plot_height + 8;
        svg +=
            fmt::format("<text x=\"{0}\" y=\"{1}\" transform=\"rotate(45 {0} {1})\" text-anchor=\"start\">{2}</text>\n",
                        cx, cy, html_escape(day_text(period.first + std::chrono::days(d)).substr(5)));
    }
    svg += fmt::format("<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#333\"/>\n", left, top + plot_height,
                       left + plot_width);
    for (std::size_t t = 0; t < tools.size(); ++t) {
        const int y = legend_top + 18 * static_cast<int>(t);
        svg += fmt::format(
            "<rect x=\"{}\" y=\"{}\" width=\"12\" height=\"12\" fill=\"{}\"/>"
            "<text x=\"{}\" y=\"{}\">{}</text>\n",
            left, y, PALETTE[t % PALETTE.size()], left + 18, y + 10, html_escape(tools[t]));
    }
    svg += "</svg>\n";
    return svg;
}

// A cell a spreadsheet would run as a formula, made plain text.
std::string spreadsheet_safe(std::string_view text) {
    // A leading =, +, -, @, tab or carriage return gets an apostrophe in front; a day or tool
    // beginning with '-' is prefixed as well.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        return "'" + std::string(text);
    }
    return std::string(text);
}

}  // namespace

// Year padded to four digits and month and day to two, the same shape parse_day reads.
std::string day_text(sys_days day) {
    const year_month_day date(day);
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

std::optional<sys_days> parse_day(std::string_view text) {
    // Only the exact shape YYYY-MM-DD with dashes at positions 4 and 7 goes on to be parsed.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    int y = 0, m = 0, d = 0;
    if (!parse_number(text.substr(0, 4), y) || !parse_number(text.substr(5, 2), m) ||
        !parse_number(text.substr(8, 2), d)) {
        return std::nullopt;
    }
    const year_month_day date{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
    // Rejects dates that do not exist, such as month 13 or February 30.
    if (!date.ok()) {
        return std::nullopt;
    }
    return sys_days(date);
}

// Page 1 is left out of the query, so the first page's links carry no page value; the host is
// URL-encoded, and callers HTML-escape the whole query before putting it in an href.
std::string page_query(const report_period& period, std::size_t page) {
    std::string query = "from=" + day_text(period.first) + "&to=" + day_text(period.last);
    if (period.hostname) {
        query += "&host=" + url_encode(*period.hostname);
    }
    if (page > 1) {
        query += fmt::format("&page={}", page);
    }
    return query;
}

// Checks run in order and the first one that fails gives the message, so a wrong "to" is reported
// before a wrong "from".
std::variant<report_period, std::string> report_period_from(const std::string& from, const std::string& to,
                                                            const std::string& host, sys_days today,
                                                            const std::string& page) {
    report_period period;
    if (to.empty()) {
        period.last = today;
    } else if (const auto last = parse_day(to)) {
        period.last = *last;
    } else {
        return std::string("\"to\" is not a date of the form YYYY-MM-DD");
    }
    if (from.empty()) {
        // The default period covers DEFAULT_REPORT_DAYS days ending on period.last, both ends
        // counted, hence the minus one.
        period.first = period.last - days(DEFAULT_REPORT_DAYS - 1);
    } else if (const auto first = parse_day(from)) {
        period.first = *first;
    } else {
        return std::string("\"from\" is not a date of the form YYYY-MM-DD");
    }
    if (period.first > period.last) {
        return std::string("\"from\" is after \"to\"");
    }
    // The count includes both ends, so a period of exactly MAX_REPORT_DAYS days passes.
    if ((period.last - period.first).count() + 1 > MAX_REPORT_DAYS) {
        return fmt::format("the period is longer than {} days", MAX_REPORT_DAYS);
    }
    // Nothing can have been used later than a device's tomorrow; a period there only makes the
    // page large.
    if (period.last > today + days(1)) {
        return std::string("the period ends after tomorrow");
    }
    if (!page.empty()) {
        int number = 0;
        // "0", a sign and a value too large for an int are all refused; without a page value
        // period.page keeps the value report_period gives it.
        if (!parse_number(page, number) || number < 1) {
            return std::string("\"page\" is not a number from 1");
        }
        period.page = static_cast<std::size_t>(number);
    }
    // An empty host leaves hostname unset, which the report shows as all hosts.
    if (!host.empty()) {
        period.hostname = host;
    }
    return period;
}

// Both kinds of quote are escaped, so the result fits inside attribute values as well as text;
// every other byte is copied as is.
std::string html_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string url_encode(std::string_view text) {
    std::string encoded;
    for (const char c : text) {
        // The cast to unsigned char makes bytes of 0x80 and above print as two hex digits rather
        // than as negative numbers.
        const auto u = static_cast<unsigned char>(c);
        // Letters, digits and "-_.~" stay as they are; every other byte becomes %XX in upper case,
        // so "a b" gives "a%20b" and each byte of a multi-byte character is encoded on its own.
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            encoded += c;
        } else {
            encoded += fmt::format("%{:02X}", u);
        }
    }
    return encoded;
}

std::string duration_text(long long seconds) {
    // Hours do not wrap at a day: 3725 gives "1:02:05" and 90000 gives "25:00:00".
    return fmt::format("{}:{:02d}:{:02d}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

std::string report_html(const report_period& period, const std::vector<day_figure>& figures,
                        const std::vector<std::string>& hostnames, const report_extent& extent) {
    // The sorted, de-duplicated tool names of this page's figures, the order bar_chart relies on
    // for colours and the legend.
    std::vector<std::string> tools;
    tools.reserve(figures.size());
    // The sum of this page's figures, shown only when extent.total_seconds has no value.
    long long total = 0;
    for (const auto& figure : figures) {
        tools.push_back(figure.tool);
        total += figure.seconds;
    }
    std::sort(tools.begin(), tools.end());
    tools.erase(std::unique(tools.begin(), tools.end()), tools.end());

    const std::string first = day_text(period.first);
    const std::string last = day_text(period.last);
    const std::string who = period.hostname ? "host " + *period.hostname : std::string("all hosts");
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Tool usage</title>\n<style>body{font-family:sans-serif;margin:1.5em}"
        "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 8px;text-align:left}"
        "td.n{text-align:right}</style>\n</head>\n<body>\n<h1>Tool usage</h1>\n";
    page += "<form method=\"get\" action=\"/report\">\n";
    page += fmt::format("<label>from <input type=\"date\" name=\"from\" value=\"{}\"></label>\n", html_escape(first));
    page += fmt::format("<label>to <input type=\"date\" name=\"to\" value=\"{}\"></label>\n", html_escape(last));
    // A field rather than a list of every host: a fleet has thousands, and the page stays small.
    page += fmt::format(
        "<label>host <input type=\"search\" name=\"host\" list=\"hosts\" value=\"{}\""
        " placeholder=\"all hosts\"></label>\n<datalist id=\"hosts\">\n",
        html_escape(period.hostname.value_or("")));
    const std::size_t listed = std::min(hostnames.size(), MAX_LISTED_HOSTS);
    for (std::size_t h = 0; h < listed; ++h) {
        page += fmt::format("<option value=\"{0}\">{0}</option>\n", html_escape(hostnames[h]));
    }
    page += "</datalist>\n<button type=\"submit\">show</button>\n</form>\n";
    // The larger of extent.hosts and the names given, so the "listed" note still appears when
    // extent.hosts is zero but more names came than are shown.
    const std::size_t hosts = std::max(extent.hosts, hostnames.size());
    if (hosts > listed) {
        page += fmt::format("<p>{} of {} hosts listed; type a host name to see it.</p>\n", listed, hosts);
    }
    page += fmt::format("<p>Running time per tool and day from {} to {}, {}: {} in total.</p>\n", html_escape(first),
                        html_escape(last), html_escape(who), duration_text(extent.total_seconds.value_or(total)));
    // The paging line appears only when there is a page before or after this one.
    if (period.page > 1 || extent.more_pages) {
        page += fmt::format("<p>Page {} of the figures, {} a page.", period.page, MAX_REPORT_ROWS);
        if (period.page > 1) {
            page += fmt::format(" <a href=\"/report?{}\">previous page</a>",
                                html_escape(page_query(period, period.page - 1)));
        }
        if (extent.more_pages) {
            page +=
                fmt::format(" <a href=\"/report?{}\">next page</a>", html_escape(page_query(period, period.page + 1)));
        }
        page += "</p>\n";
    }
    page += bar_chart(period, figures, tools);
    page += "<table>\n<tr><th>day</th><th>tool</th><th>running time</th><th>seconds</th></tr>\n";
    for (const auto& figure : figures) {
        page += fmt::format("<tr><td>{}</td><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>\n",
                            html_escape(figure.day), html_escape(figure.tool), duration_text(figure.seconds),
                            figure.seconds);
    }
    page += "</table>\n";
    // The CSV link carries the same period, host and page as this page.
    page += fmt::format("<p><a href=\"/report.csv?{}\">these figures as CSV</a></p>\n",
                        html_escape(page_query(period, period.page)));
    page += "</body>\n</html>\n";
    return page;
}

std::string report_csv(const std::vector<day_figure>& figures) {
    // Rows end in CR LF, header row included.
    std::string text = "day,tool,running_seconds\r\n";
    for (const auto& figure : figures) {
        // The apostrophe is added before quoting, so it ends up inside the quotes of a quoted
        // cell; the seconds column is a number and is written as it is.
        text += fmt::format("{},{},{}\r\n", csv_field(spreadsheet_safe(figure.day)),
                            csv_field(spreadsheet_safe(figure.tool)), figure.seconds);
    }
    return text;
}

std::string csv_field(std::string_view text) {
    // Quoted only when the text holds a comma, quote, carriage return or line feed; inside the
    // quotes each quote is doubled, so a"b becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace statistics_server
