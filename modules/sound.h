// Sound output for the device tools: one file at a time, and the shutter/horn sound test.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "modules/defines/defines.h"

namespace modules::utils {

// A sound file that cannot be loaded.
class sound_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts the mixer with its defaults when it is not running yet (a mixer that cannot start is
// logged at ERROR and the call returns), loads `file_path` and starts it on a free channel, then
// returns while it plays; with every channel busy the sound is left out. A file that cannot be
// loaded throws sound_error.
void play_sound(const std::string& file_path = "/");

// The names of BRELMOR_SOUND_TEST_FILES, in order, that `device` plays: the "D10.wav" files on a KTA
// device of version 10 or later, the others everywhere else.
[[nodiscard]] std::vector<std::string> sound_test_files(const defines::DeviceData& device);

// Plays the device's shutter and horn sounds from `sound_dir`, each followed by `pause`.
void standard_soundtest(const defines::DeviceData& device, const std::string& sound_dir,
                        const std::function<void(const std::string&)>& play = play_sound,
                        std::chrono::milliseconds pause = std::chrono::seconds(1));
// On this device, from runtime_path("resources/sound").
void standard_soundtest();

}  // namespace modules::utils
