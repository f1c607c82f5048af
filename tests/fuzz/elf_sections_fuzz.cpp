// An executable in the tool store, damaged or made up: its version, branch and build-time sections
// are read as at every refresh, and the version line built from them.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "modules/utils.h"

#include "fuzz_support.h"

namespace {

// Below a folder named dist/, as the store's tools are: the version functions then neither ask git
// nor run any other command.
const std::string& tool_path() {
    static const std::string path = [] {
        const std::filesystem::path folder = std::filesystem::path(fuzz_support::scratch_dir()) / "dist";
        std::filesystem::create_directories(folder);
        return (folder / "tool").string();
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (fuzz_support::quiet_logging({modules::utils::log()}), true);
    static_cast<void>(quiet);
    {
        std::FILE* file = std::fopen(tool_path().c_str(), "wb");
        FUZZ_CHECK(file != nullptr, tool_path());
        FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, file) == size, tool_path());
        std::fclose(file);
    }
    for (const char* section : {".version", ".branch", ".timestamp"}) {
        try {
            static_cast<void>(modules::utils::dump_elf_binary_section(tool_path(), section));
        } catch (const std::runtime_error&) {
            // A section that is not UTF-8 text.
        }
    }
    try {
        const std::string line = modules::utils::get_tool_full_version(tool_path());
        FUZZ_CHECK(!line.empty(), line);
    } catch (const std::runtime_error&) {
    } catch (const std::logic_error&) {
        // A build time that is no whole number, or none that fits.
    }
    return 0;
}
