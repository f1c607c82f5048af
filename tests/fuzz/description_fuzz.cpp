// description.json: one tool record after another gets its entry applied, for each device family.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "autorun/catalogue.h"
#include "autorun/devtool.h"
#include "autorun/state.h"

#include "fuzz_support.h"

// Each input is applied to fresh records for five device families: family 0 has all four
// predicates false, and families 1 to 4 each make exactly one of them true.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The comma expression silences logging once per process through a static's initialisation.
    static const bool quiet = (fuzz_support::quiet_logging({autorun::log()}), true);
    static_cast<void>(quiet);
    // allow_exceptions is false: invalid JSON gives a discarded value, and the input is skipped.
    const nlohmann::json description = nlohmann::json::parse(data, data + size, nullptr, false);
    if (description.is_discarded()) {
        return 0;
    }
    // Two fixed names plus up to four keys of the object, so that every input has at most six
    // names.
    std::vector<std::string> names = {"tool", "autorun"};
    if (description.is_object()) {
        for (const auto& item : description.items()) {
            if (names.size() >= 6) {
                break;
            }
            names.push_back(item.key());
        }
    }
    for (unsigned family = 0; family < 5; ++family) {
        const autorun::device_family device{[family] { return family == 1; }, [family] { return family == 2; },
                                            [family] { return family == 3; }, [family] { return family == 4; }};
        for (const auto& name : names) {
            autorun::devtool tool(name);
            tool.fullname = name;
            // An exception must leave the record untouched: the name unchanged, no description and
            // not visible on the device.
            try {
                autorun::apply_description(tool, description, device);
            } catch (const nlohmann::json::exception&) {
                // An incomplete entry leaves the record as it was.
                FUZZ_CHECK(tool.fullname == name && tool.desc.empty() && !tool.device_visible, name);
            }
        }
    }
    return 0;
}
