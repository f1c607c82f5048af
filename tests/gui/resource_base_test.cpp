// A program of the family that carries no packaged files of its own: linked without the launcher's
// embedded resources, it finds "resources/..." in its working directory.

#include <filesystem>

#include <gtest/gtest.h>

#include "modules/gui/tk_utils.h"

namespace fs = std::filesystem;

TEST(ResourceBase, WithoutEmbeddedResources_IsTheAbsoluteWorkingDirectory) {
    const fs::path work = fs::path(DEVTOOLS_TEST_WORK_DIR) / "started_here";
    fs::create_directories(work);
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    const std::string sounds = modules::tk_utils::resource_path("resources/sound");
    fs::current_path(previous);

    EXPECT_EQ(modules::tk_utils::resource_base_directory(), fs::canonical(work).string());
    EXPECT_EQ(sounds, fs::canonical(work).string() + "/resources/sound");
}

TEST(ResourceBase, JoinsWithOneSeparator) {
    const struct {
        const char* base;
        const char* joined;
    } cases[] = {
        {"/", "/resources/sound"},
        {"/opt/devtools", "/opt/devtools/resources/sound"},
    };
    for (const auto& c : cases) {
        modules::tk_utils::set_resource_base_directory(c.base);
        EXPECT_EQ(modules::tk_utils::resource_path("resources/sound"), c.joined) << c.base;
    }
}
