#include "autorun/catalogue.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <string_view>

#include <fmt/format.h>

#include "modules/defines/defines.h"

#include "autorun/branch.h"
#include "autorun/repository_client.h"
#include "autorun/state.h"

namespace autorun {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shows control characters of an outside name so that a log line cannot be split or cut by it.
std::string printable(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += fmt::format("\\x{:02x}", byte);
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}

// A pull-request number text read as a whole number: white space around it and a sign allowed.
long long whole_number(const std::string& text) {
    const std::string digits = trimmed(text);
    std::size_t start = (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) ? 1 : 0;
    if (digits.size() == start ||
        !std::all_of(digits.begin() + static_cast<std::ptrdiff_t>(start), digits.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
        throw metadata_structure_error(fmt::format("invalid literal for a whole number: '{}'", printable(text)));
    }
    try {
        return std::stoll(digits);
    } catch (const std::out_of_range&) {
        throw metadata_structure_error(fmt::format("number out of range: '{}'", printable(text)));
    }
}

const std::string& text_member(const json& value) {
    if (!value.is_string()) {
        throw metadata_structure_error(fmt::format("expected text, found {}", value.type_name()));
    }
    return value.get_ref<const std::string&>();
}

// The library would iterate a null as nothing and any other single value as itself, so a member of
// the wrong kind must be caught here to count as a structural mismatch.
const json& object_member(const json& parent, const char* key) {
    const json& value = parent.at(key);
    if (!value.is_object()) {
        throw metadata_structure_error(fmt::format("\"{}\": expected an object, found {}", key, value.type_name()));
    }
    return value;
}

const json& array_member(const json& parent, const char* key) {
    const json& value = parent.at(key);
    if (!value.is_array()) {
        throw metadata_structure_error(fmt::format("\"{}\": expected an array, found {}", key, value.type_name()));
    }
    return value;
}

// Every "/./" of the path as it stands, left to right, each replaced by "/" once; what a
// replacement makes is not searched again.
std::string without_dot_segments(const std::string& path) {
    std::string result;
    std::size_t from = 0;
    for (auto at = path.find("/./"); at != std::string::npos; at = path.find("/./", from)) {
        result.append(path, from, at - from).append("/");
        from = at + 3;
    }
    return result.append(path, from, std::string::npos);
}

// The last component of the path when "<prefix>/" stands right before it: what a search for
// prefix + "/([^/]+)$" finds, matched by hand because a regular-expression matcher recurses once per
// character of the component (a long name overflowed the stack). The prefix is taken literally.
void add_last_component(const std::string& prefix, const std::string& path, std::vector<std::string>& names) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        return;
    }
    const std::string_view before(path.data(), slash);
    if (before.ends_with(prefix)) {
        names.push_back(path.substr(slash + 1));
    }
}

// A pull request's number or title as the branch menu shows it. Only a text or a number is such a
// value: anything else is a mismatch of the document's structure, never dumped (a deeply nested
// value would overflow the stack of the dump).
std::string as_text(const json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number()) {
        return value.dump();
    }
    throw metadata_structure_error(fmt::format("expected a text or a number, found {}", value.type_name()));
}

// The number becomes the branch path "pull-requests/<number>", so it must be a whole number: a
// JSON integer, or a text of decimal digits. Anything else ("../..", 1.5) would name another folder.
std::string pull_request_number_text(const json& value) {
    const std::string text = as_text(value);
    const bool whole = value.is_number_integer() || (value.is_string() && !text.empty() &&
                                                     text.find_first_not_of("0123456789") == std::string::npos);
    if (!whole) {
        throw metadata_structure_error("a pull-request number is not a whole number");
    }
    return text;
}

void set_wait_label_text(const char* text) {
    if (waiting_text_sink) {
        waiting_text_sink(text);
    }
}

}  // namespace

bool json_truth(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float:
            return value.get<double>() != 0.0;
        case json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case json::value_t::binary:
            return !value.get_binary().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !value.empty();
        case json::value_t::discarded:
            return false;
    }
    return false;
}

std::vector<std::string> tool_names_in_metadata(const json& metadata, const std::string& branch_name,
                                                const std::string& branch_path) {
    std::vector<std::string> names;
    try {
        if (branch_name == MASTER_BRANCH) {
            for (const auto& [tool, entry] : object_member(metadata, "master").items()) {
                if (json_truth(entry.at("has_artifacts"))) {
                    names.push_back(tool);
                }
            }
        } else if (branch_name == "develop") {
            const json& develop = metadata.at("develop");
            if (json_truth(develop.at("has_artifacts"))) {
                for (const json& file : array_member(develop, "list_of_files")) {
                    add_last_component(branch_path, without_dot_segments(text_member(file)), names);
                }
            }
        } else {
            const std::string number_text = branch_name.substr(0, branch_name.find('/'));
            const long long number = whole_number(number_text);
            for (const json& entry : array_member(metadata, "pull_requests")) {
                const json& entry_number = entry.at("number");
                // A number written as JSON text never matches.
                const bool same_number = (entry_number.is_number_integer() && entry_number.get<long long>() == number);
                if (same_number && json_truth(entry.at("has_artifacts"))) {
                    for (const json& file : array_member(entry, "list_of_files")) {
                        add_last_component(number_text, text_member(file), names);
                    }
                }
            }
        }
    } catch (const json::parse_error&) {
        throw;
    } catch (const json::exception& failure) {
        throw metadata_structure_error(failure.what());
    }
    return names;
}

bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::vector<std::string> finish_tool_list(std::vector<std::string> names) {
    std::vector<std::string> tools;
    tools.reserve(names.size());
    for (auto& name : names) {
        if (std::find(std::begin(NON_AUTORUN_ARTIFACTS), std::end(NON_AUTORUN_ARTIFACTS), name) !=
            std::end(NON_AUTORUN_ARTIFACTS)) {
            continue;
        }
        if (!is_plain_file_name(name)) {
            LOG_WARNING(log(), fmt::format("Ignoring tool \"{}\" from metadata.json: its name is not a plain "
                                           "file name",
                                           printable(name)));
            continue;
        }
        tools.push_back(std::move(name));
    }
    std::sort(tools.begin(), tools.end());
    return tools;
}

long long pull_request_time_key(const std::string& update_at) {
    // "YYYY-MM-DDTHH:MM:SSZ": digits where the form has them, the separators exactly.
    static constexpr std::string_view form = "dddd-dd-ddTdd:dd:ddZ";
    const bool matches = update_at.size() == form.size() &&
                         std::equal(form.begin(), form.end(), update_at.begin(), [](char expected, char c) {
                             return expected == 'd' ? c >= '0' && c <= '9' : c == expected;
                         });
    if (!matches) {
        throw std::invalid_argument(
            fmt::format("time data '{}' does not match format '%Y-%m-%dT%H:%M:%SZ'", printable(update_at)));
    }
    const auto number = [&update_at](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            value = value * 10 + (update_at[i] - '0');
        }
        return value;
    };
    std::tm parts{};
    parts.tm_year = number(0, 4) - 1900;
    parts.tm_mon = number(5, 2) - 1;
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(14, 2);
    parts.tm_sec = number(17, 2);
    parts.tm_isdst = -1;
    static constexpr int days_in_month[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = parts.tm_year + 1900;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const bool valid_date = parts.tm_mon >= 0 && parts.tm_mon < 12 && parts.tm_mday >= 1 &&
                            parts.tm_mday <= days_in_month[parts.tm_mon] &&
                            (parts.tm_mon != 1 || parts.tm_mday <= 28 || leap);
    if (!valid_date || parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 61) {
        throw std::invalid_argument(fmt::format("time data '{}' is not a calendar time", printable(update_at)));
    }
    return static_cast<long long>(std::mktime(&parts));
}

std::vector<pull_request_pair> pull_requests_in_metadata(const json& metadata) {
    struct keyed {
        long long key;
        pull_request_pair pair;
    };
    std::vector<keyed> entries;
    try {
        const json& pull_requests = metadata.at("pull_requests");
        if (!pull_requests.is_array()) {
            // Not a missing member: an object or a single value in place of the list.
            throw std::runtime_error(fmt::format("pull_requests is {}, not an array", pull_requests.type_name()));
        }
        for (const json& entry : pull_requests) {
            const std::string number = pull_request_number_text(entry.at("number"));
            pull_request_pair pair{number + "/", number + "/ : " + as_text(entry.at("title"))};
            const long long key = pull_request_time_key(text_member(entry.at("update_at")));
            entries.push_back({key, std::move(pair)});
        }
    } catch (const json::out_of_range&) {
        LOG_DEBUG(log(), "metadata_json doesn't have pull_requests key");
    } catch (const std::exception& failure) {
        LOG_ERROR(log(),
                  fmt::format("Unknown error when getting pull-requests from metadata file: {}", failure.what()));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const keyed& a, const keyed& b) { return a.key < b.key; });
    std::vector<pull_request_pair> pairs;
    pairs.reserve(entries.size());
    for (auto& entry : entries) {
        pairs.push_back(std::move(entry.pair));
    }
    return pairs;
}

namespace {

// The regular files of `folder`, symbolic links followed. An entry whose type cannot be read (a link
// that loops, a name the file system refuses) is skipped with a warning, so that one damaged entry
// does not lose the whole list. The folder itself must be readable: its failure goes to the caller.
std::vector<fs::path> regular_files_in(const fs::path& folder) {
    std::vector<fs::path> found;
    fs::directory_iterator it(folder);
    for (std::error_code error; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            LOG_WARNING(log(), fmt::format("Stopped reading {}: {}", folder.string(), error.message()));
            break;
        }
        std::error_code type_error;
        const bool regular = it->is_regular_file(type_error);
        if (type_error) {
            LOG_WARNING(log(), fmt::format("Skipping {}: {}", it->path().string(), type_error.message()));
            continue;
        }
        if (regular) {
            found.push_back(it->path());
        }
    }
    return found;
}

}  // namespace

std::vector<std::string> offline_tool_names(const fs::path& base_dir, bool master) {
    std::vector<std::string> files;
    for (const fs::path& file : regular_files_in(base_dir)) {
        files.push_back(file.filename().string());
    }
    if (master) {
        // The master launcher lies in the working directory, not in the store.
        files.emplace_back("autorun");
    }
    std::vector<std::string> stems;
    for (const fs::path& icon : regular_files_in(base_dir / "desktop_icons")) {
        stems.push_back(icon.stem().string());
    }
    std::vector<std::string> tools;
    std::copy_if(files.begin(), files.end(), std::back_inserter(tools), [&stems](const std::string& file) {
        return std::find(stems.begin(), stems.end(), file) != stems.end();
    });
    std::sort(tools.begin(), tools.end());
    return tools;
}

// ---- operations on the launcher state ------------------------------------------------------------

QCoro::Task<std::optional<json>> get_metadata_file(std::string server, std::optional<credential_pair> auth) {
    const std::string link = server + "metadata.json";
    std::optional<json> result;
    try {
        request_options options;
        options.timeout = std::chrono::seconds(GETTING_METADATA_TIMEOUT_s);
        options.new_connection = true;
        const repository_reply reply = co_await launcher_repository_client().get(link, auth, options);
        if (reply.status == 200) {
            result = json::parse(reply.body.constBegin(), reply.body.constEnd());
        } else {
            set_wait_label_text("server connected, but data could not be reached");
            LOG_WARNING(log(), fmt::format("server {} connected, but data at {} could not be reached", server, link));
        }
    } catch (const operation_cancelled&) {
        throw;  // the launcher is quitting: no failure, and nothing follows
    } catch (const request_error&) {
        LOG_ERROR(log(), "Could not get metadata.json from server due to RequestException");
        set_wait_label_text("server is not reachable");
    } catch (const std::exception&) {
        LOG_ERROR(log(), "Could not get metadata.json from server due to unknown error");
        set_wait_label_text("unknown error while trying to download metadata");
    }
    co_return result;
}

QCoro::Task<std::vector<std::string>> download_tools_list(std::string server, std::optional<credential_pair> auth) {
    const std::optional<json> metadata = co_await get_metadata_file(server, std::move(auth));
    if (!metadata) {
        LOG_ERROR(log(), "Metadata json is None, returning empty list.");
        co_return std::vector<std::string>{};
    }
    const branch_name_record branch = BRANCH_NAME;
    std::vector<std::string> names;
    try {
        names = tool_names_in_metadata(*metadata, branch.name, branch.path);
    } catch (const metadata_structure_error&) {
        LOG_ERROR(log(),
                  fmt::format("An exception occurred when getting {} in metadata.json, this could indicate wrong "
                              "metadata structure. Check if there were updates in nexus python script, which were "
                              "not updated in here.",
                              branch.name));
        co_return std::vector<std::string>{};
    } catch (const std::exception& failure) {
        LOG_ERROR(log(),
                  fmt::format("An error occurred when getting {} in metadata.json: {}", branch.name, failure.what()));
        co_return std::vector<std::string>{};
    }
    co_return finish_tool_list(std::move(names));
}

std::vector<std::string> generate_offline_tools_list() {
    return offline_tool_names(fs::path("dist") / BRANCH_NAME.path, on_master());
}

QCoro::Task<std::vector<pull_request_pair>> download_pull_requests_list(std::string server,
                                                                        std::optional<credential_pair> auth) {
    const std::optional<json> metadata = co_await get_metadata_file(server, std::move(auth));
    if (!metadata) {
        co_return std::vector<pull_request_pair>{};
    }
    co_return pull_requests_in_metadata(*metadata);
}

QCoro::Task<> download_description(std::string server, std::optional<credential_pair> auth) {
    const std::string link = server + BRANCH_NAME.path + "/desc/description.json";
    LOG_DEBUG(log(), link);
    store_description(co_await launcher_repository_client().get(link, auth));
}

void store_description(const repository_reply& reply) {
    if (reply.status != 200) {
        // Nothing reads the copy back; an earlier copy is kept.
        return;
    }
    const fs::path target = fs::path("dist") / BRANCH_NAME.path / "desc" / "description.json";
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(reply.body.constData(), reply.body.size());
    if (!out) {
        throw std::runtime_error(fmt::format("could not write {}", target.string()));
    }
}

}  // namespace autorun
