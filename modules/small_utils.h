// Small helpers of the device tools: path, number, list and temperature conversions, a yes/no
// question, a progress fraction, a window-timer substitute and a log separator.
#pragma once

#include <concepts>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ranges>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace modules::utils {

// Base of runtime_path: the directory of the packaged data files when the program runs in its
// packaged form (set once at start by such a program), otherwise absent and "./" is used.
void set_packaged_data_dir(std::optional<std::string> directory);
[[nodiscard]] std::string runtime_path(const std::string& relative_path);

// The decimal text of a hexadecimal text (sign, "0x" prefix, single underscores between digits
// allowed; any length), or the empty text for anything else.
[[nodiscard]] std::string conv_hex_to_dec(const std::string& hex_value);
// A number is read through its decimal text: 255 gives "597".
template <std::integral T>
[[nodiscard]] std::string conv_hex_to_dec(T hex_value) {
    return conv_hex_to_dec(std::to_string(hex_value));
}

// Asks on the console log until the answer holds "y" (or is empty: true) or "n" (false). The end
// of `input` throws std::runtime_error.
[[nodiscard]] bool ask_yes_no(const std::string& string, std::istream& input = std::cin);

[[nodiscard]] std::vector<std::string> get_ranges(const std::vector<long long>& numbers, long long max_gap = 1);

[[nodiscard]] std::string say_list(const std::vector<std::string>& any_list);
template <std::ranges::input_range R>
requires(!std::same_as<std::remove_cvref_t<R>, std::vector<std::string>>) [[nodiscard]] std::string
    say_list(const R& any_list) {
    std::vector<std::string> texts;
    for (const auto& item : any_list) {
        texts.push_back(fmt::format("{}", item));
    }
    return say_list(texts);
}
// Items of different kinds: say_list(std::tuple{1, "x", 2.5, "y"}).
template <typename... T>
[[nodiscard]] std::string say_list(const std::tuple<T...>& any_list) {
    return say_list(
        std::apply([](const auto&... item) { return std::vector<std::string>{fmt::format("{}", item)...}; }, any_list));
}

// The deepest ancestor shared by all paths, from the path texts alone. No paths give ".", one path
// its parent. Paths without a common ancestor (relative beside absolute) throw std::invalid_argument.
[[nodiscard]] std::filesystem::path get_first_common_parent_path(const std::vector<std::filesystem::path>& paths);

// 0.0 at `start` to 1.0 at `end` (either direction), clamped. start == end throws std::invalid_argument.
[[nodiscard]] double progress(double value, double start, double end);

// Stands in for a GUI window where there is none: scheduled work is dropped.
class FakeWindowHandler final {
public:
    template <typename F>
    F after(int _time_ms, F function) const {
        (void)_time_ms;
        return function;
    }
};

void draw_a_line(int length = 40);

// A reading delivered as an unsigned `bit_depth`-bit two's-complement value, as text with exactly
// `temp_precision` decimals; nothing stands for not-a-number. A not-a-number input gives "nan".
[[nodiscard]] std::optional<std::string> convert_negative_temp(double temp, int bit_depth = 8, int temp_precision = 4);
// The text is read as a number first; a text that is none throws std::invalid_argument.
[[nodiscard]] std::optional<std::string> convert_negative_temp(const std::string& temp, int bit_depth = 8,
                                                               int temp_precision = 4);

// Start-up step, run before anything else: where the system has a crash reporter (the kernel hands
// core dumps to a program, `core_pattern` starts with "|"), uncaught failures end the process with
// abort() so that the reporter receives them. The logging set-up later installs its own handler.
// Returns whether the hook was installed.
bool install_crash_reporter_hook(const std::string& core_pattern_file = "/proc/sys/kernel/core_pattern");

}  // namespace modules::utils
