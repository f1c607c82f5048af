#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "modules/defines/defines.h"

namespace defines = modules::defines;

namespace {

struct renaming {
    std::string key;
    std::string intDes;
};

struct identifiers {
    std::string key;
    int idVendor;
    int idProduct;
};

struct model_case {
    std::string model;
    std::size_t usb_rows;
    std::string first_key;
    std::string last_key;
    std::vector<renaming> renamings;
    std::vector<identifiers> pairs;
    std::size_t eth_rows;
    std::string eth_first_key;
    std::string eth_iface_ip;  // of the first Ethernet row
    bool has_version_table;
    std::optional<int> expected_cam_num;  // none: no configuration table
};

}  // namespace

TEST(HardwareTables, EveryModelHasItsRowsInOrderWithDesignationsAndIdentifiers) {
    const std::vector<model_case> cases{
        {"D6",
         20,
         "Camera 0",
         "USB 3.0/2.0 Hub 3",
         {{"Camera 4", "Camera 4"}},
         {{"StreamCtrl", 1155, 22339}},
         2,
         "Scanner top",
         "192.168.158.1",
         true,
         4},
        {"D7",
         20,
         "Camera 0",
         "USB 3.0/2.0 Hub 3",
         {},
         {{"SSD external", 1256, 25077}},
         2,
         "Scanner top",
         "192.168.158.1",
         true,
         4},
        {"D8",
         26,
         "Camera 0",
         "USB 3.0/2.0 Hub 2*",
         {{"SSD external*", "SSD external"}, {"Touch*", "Touch"}},
         {{"SSD external*", 1256, 16385}, {"StreamCtrlDFU", 1155, 57105}},
         2,
         "Scanner top",
         "192.168.158.1",
         true,
         4},
        {"D9",
         26,
         "Camera 0",
         "USB 3.0/2.0 Hub 2*",
         {{"USB 3.0 Hub 1*", "USB 3.0 Hub 1"}},
         {{"Wifi", 5263, 21874}},
         2,
         "Scanner top",
         "192.168.158.1",
         true,
         4},
        {"D10",
         25,
         "Camera 0",
         "USB 3.0/2.0 Hub 2*",
         {{"Wifi/BT", "Wifi_Bluetooth"}},
         {{"BeltHookAdjust", 1155, 22341}, {"eth body", 1060, 29952}},
         2,
         "Scanner top",
         "192.168.158.1",
         true,
         4},
        {"D11",
         25,
         "Camera 0",
         "USB 3.0/2.0 Hub 2*",
         {{"USB 3.0/2.0 Hub 2*", "USB 3.0/2.0 Hub 2"}},
         {{"eth body", 1060, 40448}},
         2,
         "Scanner top",
         "192.168.158.2",
         true,
         4},
        {"P3",
         27,
         "Pano cam front",
         "USB 3.0/2.0 Hub 2",
         {{"Pano cam front", "Camera 0"},
          {"Pano cam back boot", "Camera 4 boot"},
          {"vo cam right", "Camera 3"},
          {"storage external", "SSD external"},
          {"USB 3.0 Hub 3", "USB 3.0 Hub 2"},
          {"carrierboard DFU", "carrierboardDFU"}},
         {{"MPMU", 1155, 22338}, {"Pano cam left boot", 1204, 243}},
         1,
         "Scanner top",
         "192.168.158.2",
         true,
         6},
        {"P4",
         28,
         "Pano cam front",
         "USB 3.0/2.0 Hub 2",
         {{"Pano cam front", "Camera 1"},
          {"Pano cam front boot", "Camera 1 boot"},
          {"vo cam left", "VO Camera 0"},
          {"Touch WS1", "Touch WS Model 9"},
          {"Touch WS2", "Touch WS Model A"}},
         {{"MPMU", 1155, 22339}, {"storage external", 4101, 45416}, {"Wifi/BT", 32903, 51}},
         1,
         "Scanner top",
         "192.168.158.2",
         true,
         6},
        {"Q4",
         28,
         "Pano cam front",
         "USB 3.0/2.0 Hub 2",
         {{"carrierboard App", "carrierboardApp"}},
         {{"USB 2.0 Hub 0", 1105, 33346}},
         1,
         "Scanner top",
         "192.168.158.2",
         true,
         6},
        {"R6",
         36,
         "Hub USB2.0 head 1",
         "SSD external*",
         {{"PMU*", "PMU*"}, {"Touch*", "Touch*"}},
         {{"Gx800 Camera 5", 1242, 9074}, {"Touch*", 9838, 258}, {"Vectornav IMU FTDI", 1027, 24577}},
         1,
         "Velodyne top",
         "192.168.158.1",
         false,
         6},
        {"TESTBOX",
         54,
         "Camera 0",
         "STICK4",
         {{"Pano cam right prq", "Camera 2"},
          {"Pano cam right test", "Camera 2"},
          {"USB 3.0 Hub 3 prq", "USB 3.0 Hub 3"},
          {"eth head prq", "eth head"},
          {"SSD external*", "SSD external"}},
         {{"Pano cam front test", 1204, 18210}, {"STICK2", 1256, 16385}, {"eth head prq", 1060, 29952}},
         2,
         "Scanner top",
         "192.168.158.1",
         true,
         std::nullopt},
    };

    for (const model_case& row : cases) {
        SCOPED_TRACE("model " + row.model);
        const defines::model_tables* model = defines::find_model(row.model);
        ASSERT_NE(model, nullptr);
        const defines::usb_dict& usb = *model->USB_DEV_DICT;
        EXPECT_EQ(usb.size(), row.usb_rows);
        EXPECT_EQ(usb.front().first, row.first_key);
        EXPECT_EQ(usb.back().first, row.last_key);
        for (const renaming& r : row.renamings) {
            ASSERT_TRUE(usb.contains(r.key)) << r.key;
            EXPECT_EQ(usb.at(r.key).intDes, r.intDes) << r.key;
        }
        for (const identifiers& id : row.pairs) {
            ASSERT_TRUE(usb.contains(id.key)) << id.key;
            EXPECT_EQ(usb.at(id.key).idVendor, id.idVendor) << id.key;
            EXPECT_EQ(usb.at(id.key).idProduct, id.idProduct) << id.key;
        }
        ASSERT_NE(model->ETH_DEV_DICT, nullptr);
        EXPECT_EQ(model->ETH_DEV_DICT->size(), row.eth_rows);
        EXPECT_EQ(model->ETH_DEV_DICT->front().first, row.eth_first_key);
        EXPECT_EQ(model->ETH_DEV_DICT->front().second.iface_ip, row.eth_iface_ip);
        EXPECT_EQ(model->VERSION_DICT != nullptr, row.has_version_table);
        if (row.expected_cam_num) {
            ASSERT_NE(model->CONFIG_DICT, nullptr);
            EXPECT_EQ(model->CONFIG_DICT->at("expected_cam_num"), *row.expected_cam_num);
        } else {
            EXPECT_EQ(model->CONFIG_DICT, nullptr);
        }
    }
}

// Rows as the hardware is wired: the D10 table whole, in order, and rows of the other table shapes.
// A place or an identifier that changes is a device the tools no longer find.
TEST(HardwareTables, PinnedRowsGivePlacesAndIdentifiers) {
    struct row {
        const char* model;
        const char* key;
        const char* intDes;
        const char* num;
        int idVendor;
        int idProduct;
    };
    const std::vector<row> d10{
        {"D10", "Camera 0", "Camera 0", "2-4.4.1", 0x1E10, 0x4000},
        {"D10", "Camera 1", "Camera 1", "2-4.4.2", 0x1E10, 0x4000},
        {"D10", "Camera 2", "Camera 2", "2-4.4.4", 0x1E10, 0x4000},
        {"D10", "Camera 3", "Camera 3", "2-4.4.3", 0x1E10, 0x4000},
        {"D10", "eth body", "eth body", "1-4.2", 0x0424, 0x7500},
        {"D10", "eth head", "eth head", "1-4.1", 0x0424, 0x7500},
        {"D10", "BeltHookAdjust", "BeltHookAdjust", "1-7", 0x0483, 0x5745},
        {"D10", "PMU", "PMU", "1-8", 0x0483, 0x5742},
        {"D10", "StreamCtrlBoot", "StreamCtrlBoot", "1-4.3.1", 0x0483, 0x5744},
        {"D10", "StreamCtrlDFU", "StreamCtrlDFU", "1-4.3.1", 0x0483, 0xDF11},
        {"D10", "StreamCtrlApp", "StreamCtrlApp", "1-4.3.1", 0x0483, 0x5743},
        {"D10", "IMU", "IMU", "1-4.3.4", 0x0403, 0x6001},
        {"D10", "Touch", "Touch", "1-1", 0x0712, 0x0009},
        {"D10", "Touch*", "Touch", "1-1", 0x0712, 0x000A},
        {"D10", "Wifi/BT", "Wifi_Bluetooth", "1-10", 0x8087, 0x0AAA},
        {"D10", "SSD external", "SSD external", "2-2", 0x04E8, 0x4001},
        {"D10", "USB 3.0 Hub 1", "USB 3.0 Hub 1", "2-4", 0x0451, 0x8140},
        {"D10", "USB 3.0 Hub 1*", "USB 3.0 Hub 1", "2-4", 0x0451, 0x8240},
        {"D10", "USB 3.0 Hub 2", "USB 3.0 Hub 2", "2-4.4", 0x0451, 0x8140},
        {"D10", "USB 3.0 Hub 2*", "USB 3.0 Hub 2", "2-4.4", 0x0451, 0x8240},
        {"D10", "USB 2.0 Hub 0", "USB 2.0 Hub 0", "1-4.3", 0x0424, 0x2514},
        {"D10", "USB 3.0/2.0 Hub 1", "USB 3.0/2.0 Hub 1", "1-4", 0x0451, 0x8142},
        {"D10", "USB 3.0/2.0 Hub 1*", "USB 3.0/2.0 Hub 1", "1-4", 0x0451, 0x8242},
        {"D10", "USB 3.0/2.0 Hub 2", "USB 3.0/2.0 Hub 2", "1-4.4", 0x0451, 0x8142},
        {"D10", "USB 3.0/2.0 Hub 2*", "USB 3.0/2.0 Hub 2", "1-4.4", 0x0451, 0x8242},
    };
    const std::vector<row> others{
        {"D6", "Camera 4", "Camera 4", "2-3.3.4.4", 0x1E10, 0x4000},
        {"P4", "Pano cam front", "Camera 1", "2-1.4", 0x04B4, 0x00C3},
        {"P4", "Pano cam front boot", "Camera 1 boot", "3-6.4", 0x04B4, 0x00F3},
        {"R6", "PMU", "PMU", "1-5", 0x0483, 0x5742},
        {"R6", "PMU*", "PMU*", "1-6", 0x0483, 0x5742},
        {"TESTBOX", "Pano cam front prq", "Camera 1", "4-1.4", 0x04B4, 0x00C3},
        {"TESTBOX", "Pano cam front test", "Camera 1", "4-1.4", 0x04B4, 0x4722},
    };

    // D10 whole: the same keys in the same order, nothing more.
    const defines::usb_dict& d10_table = *defines::find_model("D10")->USB_DEV_DICT;
    std::vector<std::string> keys, expected_keys;
    for (const auto& [key, device] : d10_table) {
        keys.emplace_back(key);
    }
    for (const row& r : d10) {
        expected_keys.emplace_back(r.key);
    }
    EXPECT_EQ(keys, expected_keys);

    std::vector<row> all = d10;
    all.insert(all.end(), others.begin(), others.end());
    for (const row& r : all) {
        SCOPED_TRACE(std::string(r.model) + " " + r.key);
        const defines::usb_dict& table = *defines::find_model(r.model)->USB_DEV_DICT;
        ASSERT_TRUE(table.contains(r.key));
        const modules::usb_dev& device = table.at(r.key);
        EXPECT_EQ(device.intDes, r.intDes);
        EXPECT_EQ(device.num, r.num);
        EXPECT_EQ(device.idVendor, r.idVendor);
        EXPECT_EQ(device.idProduct, r.idProduct);
    }
}

// What holds for every row of every table, without restating the rows.
TEST(HardwareTables, RowsSetOnlyTheFourTableFieldsWithKernelPlacesAndUniqueKeys) {
    const std::regex kernel_place(R"(\d+-\d+(\.\d+)*)");
    for (const char* name : {"D6", "D7", "D8", "D9", "D10", "D11", "P3", "P4", "Q4", "R6", "TESTBOX"}) {
        SCOPED_TRACE(name);
        const defines::model_tables& model = *defines::find_model(name);
        std::set<std::string> keys;
        for (const auto& [key, device] : *model.USB_DEV_DICT) {
            EXPECT_TRUE(keys.insert(key).second) << "repeated key " << key;
            EXPECT_TRUE(std::regex_match(device.num, kernel_place)) << key << ": " << device.num;
            EXPECT_FALSE(device.intDes.empty()) << key;
            EXPECT_TRUE(device.idVendor && device.idProduct) << key;
            modules::usb_dev only_table_fields;
            only_table_fields.intDes = device.intDes;
            only_table_fields.num = device.num;
            only_table_fields.idVendor = device.idVendor;
            only_table_fields.idProduct = device.idProduct;
            EXPECT_EQ(device, only_table_fields) << key;
            // A starred row names the same function as its unstarred one, except on trolleys.
            if (key.ends_with('*') && std::string_view(name) != "R6") {
                EXPECT_EQ(device.intDes, model.USB_DEV_DICT->at(key.substr(0, key.size() - 1)).intDes) << key;
            }
        }
    }
}

TEST(HardwareTables, UsbDeviceTextForm) {
    EXPECT_EQ(modules::to_string(defines::D10::USB_DEV_DICT.at("Camera 0")), "Path: 2-4.4.1 Pid: 16384 Vid: 7696");
    EXPECT_EQ(modules::to_string(modules::usb_dev{}), "Path:  Pid:  Vid: ");
    std::ostringstream out;
    out << defines::D6::USB_DEV_DICT.at("Camera 4");
    EXPECT_EQ(out.str(), "Path: 2-3.3.4.4 Pid: 16384 Vid: 7696");
    EXPECT_FALSE(defines::D10::USB_DEV_DICT.contains("Camera 4"));
    EXPECT_EQ(defines::D10::USB_DEV_DICT.find("Camera 4"), nullptr);
    EXPECT_THROW((void)defines::D10::USB_DEV_DICT.at("Camera 4"), std::out_of_range);
}

TEST(HardwareTables, VersionTablesKeepKeysAndListsInStoredOrder) {
    const auto keys = [](const defines::version_dict& table) {
        std::vector<std::string> out;
        for (const auto& [key, value] : table)
            out.push_back(key);
        return out;
    };
    EXPECT_EQ(keys(defines::Q4::VERSION_DICT),
              (std::vector<std::string>{"NUC_Model", "NUC_Model_ASUS", "BIOS_Version", "BIOS_Version_ASUS", "MPMU",
                                        "carrier board"}));
    EXPECT_EQ(keys(defines::D8::VERSION_DICT), (std::vector<std::string>{"PMU", "StreamCtrl"}));

    const auto& stream_ctrl = std::get<defines::board_versions>(defines::D10::VERSION_DICT.at("StreamCtrl"));
    EXPECT_EQ(stream_ctrl.Version_HW, (std::vector<std::string>{"3.00", "3.01A", "3.01"}));
    EXPECT_EQ(stream_ctrl.Version_FW, (std::vector<std::string>{"1.06", "1.08", "1.07"}));
    EXPECT_EQ(std::get<std::string>(defines::D10::VERSION_DICT.at("BIOS_Version")), "PNWHL57v.0042.2021.0505.1525");

    // Version 6 boards answer with an empty text, so each list holds exactly that one text.
    for (const char* board : {"PMU", "StreamCtrl"}) {
        const auto& versions = std::get<defines::board_versions>(defines::D6::VERSION_DICT.at(board));
        EXPECT_EQ(versions.Version_HW, std::vector<std::string>{""}) << board;
        EXPECT_EQ(versions.Version_FW, std::vector<std::string>{""}) << board;
    }
}
