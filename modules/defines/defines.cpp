#include "modules/defines/defines.h"

#include <array>

#include <sys/utsname.h>

namespace modules::defines {

namespace {

// Model tables by name; a model without a version or configuration table has nullptr there. Only
// addresses are taken, so this list may be read before the tables themselves are built.
constexpr std::array<model_tables, 11> MODELS{{
    {"R6", &R6::USB_DEV_DICT, &R6::ETH_DEV_DICT, nullptr, &R6::CONFIG_DICT},
    {"D6", &D6::USB_DEV_DICT, &D6::ETH_DEV_DICT, &D6::VERSION_DICT, &D6::CONFIG_DICT},
    {"D7", &D7::USB_DEV_DICT, &D7::ETH_DEV_DICT, &D7::VERSION_DICT, &D7::CONFIG_DICT},
    {"D8", &D8::USB_DEV_DICT, &D8::ETH_DEV_DICT, &D8::VERSION_DICT, &D8::CONFIG_DICT},
    {"D9", &D9::USB_DEV_DICT, &D9::ETH_DEV_DICT, &D9::VERSION_DICT, &D9::CONFIG_DICT},
    {"D10", &D10::USB_DEV_DICT, &D10::ETH_DEV_DICT, &D10::VERSION_DICT, &D10::CONFIG_DICT},
    {"D11", &D11::USB_DEV_DICT, &D11::ETH_DEV_DICT, &D11::VERSION_DICT, &D11::CONFIG_DICT},
    {"P3", &P3::USB_DEV_DICT, &P3::ETH_DEV_DICT, &P3::VERSION_DICT, &P3::CONFIG_DICT},
    {"P4", &P4::USB_DEV_DICT, &P4::ETH_DEV_DICT, &P4::VERSION_DICT, &P4::CONFIG_DICT},
    {"Q4", &Q4::USB_DEV_DICT, &Q4::ETH_DEV_DICT, &Q4::VERSION_DICT, &Q4::CONFIG_DICT},
    {"TESTBOX", &TESTBOX::USB_DEV_DICT, &TESTBOX::ETH_DEV_DICT, &TESTBOX::VERSION_DICT, nullptr},
}};

const model_tables& model(std::string_view name) {
    return *find_model(name);
}

// Host names are compared in upper case; only ASCII letters change, other bytes pass unchanged.
std::string to_upper_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

std::string to_lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_word(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Length of the run of characters satisfying `pred` starting at `from` (greedy).
template <typename Pred>
std::size_t run_length(std::string_view text, std::size_t from, Pred pred) {
    std::size_t end = from;
    while (end < text.size() && pred(text[end])) {
        ++end;
    }
    return end - from;
}

struct pattern_match {
    HostNameStyle style;
    std::string group1;
    std::string group2;
    std::string group3;
};

// The four host name patterns are simple enough to match by hand, which keeps the work linear in
// the name's length (a backtracking regex engine recurses per character and can exhaust the stack
// on a long name). Each pattern is searched unanchored; the leftmost match counts. Because every
// greedy run is followed by a character outside its class, the longest run is the only one that
// can lead to a match.

// "(R\d)-(\d+)-(\d+)"
std::optional<pattern_match> match_trolley(std::string_view name) {
    for (std::size_t at = 0; at + 1 < name.size(); ++at) {
        if (name[at] != 'R' || !is_digit(name[at + 1])) {
            continue;
        }
        std::size_t pos = at + 2;
        if (pos >= name.size() || name[pos] != '-') {
            continue;
        }
        ++pos;
        const std::size_t first = run_length(name, pos, is_digit);
        if (first == 0 || pos + first >= name.size() || name[pos + first] != '-') {
            continue;
        }
        const std::size_t second_at = pos + first + 1;
        const std::size_t second = run_length(name, second_at, is_digit);
        if (second == 0) {
            continue;
        }
        return pattern_match{HostNameStyle::R6, std::string(name.substr(at, 2)), std::string(name.substr(pos, first)),
                             std::string(name.substr(second_at, second))};
    }
    return std::nullopt;
}

// "(<letter or letters><suffix>)-(\w+)" where the first group is `head` followed by a digit run when
// `digits_after_head` holds; serves "(TESTBOX)-(\w+)", "(D[0-9]+)-(\w+)" and "([PQ][0-9]+)-(\w+)".
template <typename HeadMatcher>
std::optional<pattern_match> match_named(std::string_view name, HostNameStyle style, HeadMatcher head_length) {
    for (std::size_t at = 0; at < name.size(); ++at) {
        const std::size_t head = head_length(name, at);
        if (head == 0) {
            continue;
        }
        const std::size_t hyphen = at + head;
        if (hyphen >= name.size() || name[hyphen] != '-') {
            continue;
        }
        const std::size_t tail = run_length(name, hyphen + 1, is_word);
        if (tail == 0) {
            continue;
        }
        return pattern_match{style, std::string(name.substr(at, head)), std::string(name.substr(hyphen + 1, tail)), {}};
    }
    return std::nullopt;
}

std::size_t testbox_head(std::string_view name, std::size_t at) {
    constexpr std::string_view word = "TESTBOX";
    return name.substr(at).starts_with(word) ? word.size() : 0;
}

// A product letter out of `letters` followed by one or more digits.
std::size_t product_head(std::string_view letters, std::string_view name, std::size_t at) {
    if (letters.find(name[at]) == std::string_view::npos) {
        return 0;
    }
    const std::size_t digits = run_length(name, at + 1, is_digit);
    return digits == 0 ? 0 : 1 + digits;
}

std::optional<pattern_match> match_host_name(std::string_view name) {
    if (auto found = match_trolley(name)) {
        return found;
    }
    if (auto found = match_named(name, HostNameStyle::testbox, testbox_head)) {
        return found;
    }
    if (auto found = match_named(name, HostNameStyle::kta,
                                 [](std::string_view text, std::size_t at) { return product_head("D", text, at); })) {
        return found;
    }
    return match_named(name, HostNameStyle::sorel,
                       [](std::string_view text, std::size_t at) { return product_head("PQ", text, at); });
}

// Whether a text of decimal digits is at least `threshold`, for texts of any length.
bool digits_at_least(std::string_view digits, unsigned threshold) {
    const auto first_significant = digits.find_first_not_of('0');
    if (first_significant == std::string_view::npos) {
        return threshold == 0;
    }
    digits.remove_prefix(first_significant);
    if (digits.size() > 9) {
        return true;
    }
    return std::stoul(std::string(digits)) >= threshold;
}

}  // namespace

const model_tables* find_model(std::string_view name) {
    for (const model_tables& entry : MODELS) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

std::string node_name() {
    utsname info{};
    if (uname(&info) != 0) {
        return {};
    }
    return info.nodename;
}

DeviceData::DeviceData(std::optional<std::string> host_name) {
    hostname_ = to_upper_ascii(host_name && !host_name->empty() ? std::move(*host_name) : node_name());

    if (const auto found = match_host_name(hostname_)) {
        hostname_style_ = found->style;
        const char product = found->group1.front();
        if (std::string_view("DRPQ").find(product) != std::string_view::npos) {
            if (found->style == HostNameStyle::R6) {
                type_ = found->group1;
                version_ = found->group2;
                number_ = found->group3;
            } else {
                type_ = std::string(1, product);
                version_ = found->group1.substr(1);
                number_ = found->group2;
            }
        } else if (found->style == HostNameStyle::testbox) {
            type_ = "TESTBOX";
            version_ = "";
            number_ = found->group2;
        }
    }

    usb_dev_dict_ = &_get_usb_dict();
    eth_dev_dict_ = &_get_eth_dict();
    version_dict_ = _get_version_dict();
    scanner_ = _get_scanner_type();
    dev_configs_ = _get_device_configs();
}

bool DeviceData::is_kta() const {
    return type_ == "D";
}

bool DeviceData::is_sorel() const {
    return type_ == "P" || type_ == "Q";
}

bool DeviceData::is_testbox() const {
    return type_ == "TESTBOX";
}

bool DeviceData::is_trolley() const {
    return type_ == "R3" || type_ == "R6";
}

bool DeviceData::is_build_agent() const {
    return to_lower_ascii(hostname_) == to_lower_ascii("ee_dev-tools_build_runner");
}

bool DeviceData::is_unknown() const {
    return !type_.has_value();
}

bool DeviceData::is_scanner_hesai() const {
    return _get_scanner_type() == "Hesai";
}

std::string DeviceData::_get_scanner_type() const {
    if (is_kta() && version_ && digits_at_least(*version_, 11)) {
        return "Hesai";
    }
    if (is_sorel()) {
        return "Hesai";
    }
    return "Velodyne";
}

const model_tables& DeviceData::_get_module() const {
    if (is_kta()) {
        for (const char* name : {"D6", "D7", "D8", "D9", "D10", "D11"}) {
            // Versions are compared as written: "010" is not version 10.
            if (version_ == std::string_view(name).substr(1)) {
                return model(name);
            }
        }
        return model("D6");
    }
    if (is_sorel()) {
        if (type_ == "P" && version_ == "4") {
            return model("P4");
        }
        if (type_ == "P" && version_ == "3") {
            return model("P3");
        }
        if (type_ == "Q" && version_ == "4") {
            return model("Q4");
        }
    }
    if (is_testbox()) {
        return model("TESTBOX");
    }
    if (is_unknown()) {
        return model("D8");
    }
    return model("R6");
}

const usb_dict& DeviceData::_get_usb_dict() const {
    return *_get_module().USB_DEV_DICT;
}

const eth_dict& DeviceData::_get_eth_dict() const {
    return *_get_module().ETH_DEV_DICT;
}

const modules::defines::version_dict* DeviceData::_get_version_dict() const {
    return _get_module().VERSION_DICT;
}

const config_dict* DeviceData::_get_device_configs() const {
    if (is_testbox()) {
        return nullptr;
    }
    return _get_module().CONFIG_DICT;
}

}  // namespace modules::defines
