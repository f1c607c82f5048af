#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "modules/defines/D10.h"
#include "modules/defines/D11.h"
#include "modules/defines/D6.h"
#include "modules/defines/D7.h"
#include "modules/defines/D8.h"
#include "modules/defines/D9.h"
#include "modules/defines/P3.h"
#include "modules/defines/P4.h"
#include "modules/defines/Q4.h"
#include "modules/defines/R6.h"
#include "modules/defines/TESTBOX.h"
#include "modules/defines/ports.h"
#include "modules/defines/tables.h"
#include "modules/setup_logging.h"

namespace modules::defines {

// The shared logger of every tool; each module logs through a child of it.
inline constexpr const char* DEFAULT_LOGGER_NAME = modules::setup_logging::DEFAULT_LOGGER_NAME;

// Which host name pattern matched.
enum class HostNameStyle { sorel = 1, kta = 2, R6 = 3, testbox = 4 };

// One device model's tables. A table the model does not have is nullptr.
struct model_tables {
    std::string_view name;
    const usb_dict* USB_DEV_DICT;
    const eth_dict* ETH_DEV_DICT;
    const version_dict* VERSION_DICT;
    const config_dict* CONFIG_DICT;
};

// The tables of the model named `name` ("D10", "TESTBOX", ...), or nullptr for an unknown name.
[[nodiscard]] const model_tables* find_model(std::string_view name);

// The device's identity, worked out from its host name alone; nothing is probed on the hardware.
// Every host name gives an identity: one that fits no pattern is an unknown device.
class DeviceData final {
public:
    // Without a host name, or with an empty one, the machine's network node name is used.
    explicit DeviceData(std::optional<std::string> host_name = std::nullopt);

    [[nodiscard]] bool is_kta() const;
    [[nodiscard]] bool is_sorel() const;
    [[nodiscard]] bool is_testbox() const;
    [[nodiscard]] bool is_trolley() const;
    [[nodiscard]] bool is_build_agent() const;
    [[nodiscard]] bool is_unknown() const;
    [[nodiscard]] bool is_scanner_hesai() const;

    [[nodiscard]] const std::string& get_name() const { return hostname_; }
    [[nodiscard]] const std::optional<std::string>& get_type() const { return type_; }
    [[nodiscard]] const std::optional<std::string>& get_version() const { return version_; }
    [[nodiscard]] const std::optional<std::string>& get_number() const { return number_; }

    [[nodiscard]] std::optional<HostNameStyle> hostname_style() const { return hostname_style_; }
    [[nodiscard]] const std::string& hostname() const { return hostname_; }
    [[nodiscard]] const std::optional<std::string>& type() const { return type_; }
    [[nodiscard]] const std::optional<std::string>& version() const { return version_; }
    [[nodiscard]] const std::optional<std::string>& number() const { return number_; }
    // The model's own tables, shared by every identity of that model.
    [[nodiscard]] const usb_dict& usb_dev_dict() const { return *usb_dev_dict_; }
    [[nodiscard]] const eth_dict& eth_dev_dict() const { return *eth_dev_dict_; }
    [[nodiscard]] const modules::defines::version_dict* version_dict() const { return version_dict_; }
    [[nodiscard]] const std::string& scanner() const { return scanner_; }
    [[nodiscard]] const config_dict* dev_configs() const { return dev_configs_; }

    // "Hesai" or "Velodyne", from type and version.
    [[nodiscard]] std::string _get_scanner_type() const;
    // The model whose tables the device gets.
    [[nodiscard]] const model_tables& _get_module() const;
    [[nodiscard]] const usb_dict& _get_usb_dict() const;
    [[nodiscard]] const eth_dict& _get_eth_dict() const;
    [[nodiscard]] const modules::defines::version_dict* _get_version_dict() const;
    [[nodiscard]] const config_dict* _get_device_configs() const;

private:
    std::optional<HostNameStyle> hostname_style_;
    std::string hostname_;
    std::optional<std::string> type_;
    std::optional<std::string> version_;
    std::optional<std::string> number_;
    const usb_dict* usb_dev_dict_ = nullptr;
    const eth_dict* eth_dev_dict_ = nullptr;
    const modules::defines::version_dict* version_dict_ = nullptr;
    std::string scanner_;
    const config_dict* dev_configs_ = nullptr;
};

// The machine's network node name; empty when the system reports none.
[[nodiscard]] std::string node_name();

}  // namespace modules::defines
