#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "modules/eth_dev.h"
#include "modules/usb_dev.h"

namespace modules::defines {

// A small table that keeps its rows in the order they were written: tools walk the hardware
// tables in that order (cameras first, hubs last), so a sorted map would change what they do.
template <typename V>
class ordered_dict final {
public:
    using value_type = std::pair<std::string, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    ordered_dict() = default;
    ordered_dict(std::initializer_list<value_type> rows) : rows_(rows) {}

    // The row's value, or nullptr when the key is not in the table.
    [[nodiscard]] const V* find(std::string_view key) const {
        for (const auto& [row_key, value] : rows_) {
            if (row_key == key) {
                return &value;
            }
        }
        return nullptr;
    }

    // The row's value; throws std::out_of_range naming the key when it is not in the table.
    [[nodiscard]] const V& at(std::string_view key) const {
        if (const V* value = find(key)) {
            return *value;
        }
        throw std::out_of_range("no table row \"" + std::string(key) + "\"");
    }

    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
    [[nodiscard]] std::size_t size() const { return rows_.size(); }
    [[nodiscard]] bool empty() const { return rows_.empty(); }
    [[nodiscard]] const_iterator begin() const { return rows_.begin(); }
    [[nodiscard]] const_iterator end() const { return rows_.end(); }
    [[nodiscard]] const value_type& front() const { return rows_.front(); }
    [[nodiscard]] const value_type& back() const { return rows_.back(); }

private:
    std::vector<value_type> rows_;
};

// Accepted versions of one in-house board, each list in the order the board team gave them.
struct board_versions {
    std::vector<std::string> Version_HW;
    std::vector<std::string> Version_FW;

    bool operator==(const board_versions&) const = default;
};

// A version table row is either a text (computer model, BIOS version) or a board's versions.
using version_value = std::variant<std::string, board_versions>;

using usb_dict = ordered_dict<usb_dev>;
using eth_dict = ordered_dict<eth_dev>;
using version_dict = ordered_dict<version_value>;
using config_dict = ordered_dict<int>;

// Row builders that keep the model files to one line per device.
[[nodiscard]] inline usb_dict::value_type usb_row(std::string key, std::string intDes, std::string num, int idVendor,
                                                  int idProduct) {
    usb_dev device;
    device.intDes = std::move(intDes);
    device.num = std::move(num);
    device.idVendor = idVendor;
    device.idProduct = idProduct;
    return {std::move(key), std::move(device)};
}

// A row whose designation is its key.
[[nodiscard]] inline usb_dict::value_type usb_row(const std::string& key, std::string num, int idVendor,
                                                  int idProduct) {
    return usb_row(key, key, std::move(num), idVendor, idProduct);
}

[[nodiscard]] inline version_dict::value_type board_row(std::string key, std::vector<std::string> hardware,
                                                        std::vector<std::string> firmware) {
    return {std::move(key), board_versions{.Version_HW = std::move(hardware), .Version_FW = std::move(firmware)}};
}

[[nodiscard]] inline eth_dict::value_type eth_row(std::string key, std::string intDes, std::string ip,
                                                  std::string default_ip, std::string port, std::string iface,
                                                  std::string iface_ip) {
    return {std::move(key), eth_dev{.intDes = std::move(intDes),
                                    .ip = std::move(ip),
                                    .default_ip = std::move(default_ip),
                                    .port = std::move(port),
                                    .iface = std::move(iface),
                                    .iface_ip = std::move(iface_ip)}};
}

}  // namespace modules::defines
