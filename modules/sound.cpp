#include "modules/sound.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <SDL.h>
#include <SDL_mixer.h>
#include <fmt/format.h>

#include "modules/small_utils.h"
#include "modules/utils.h"

namespace modules::utils {

namespace {

// Chunks must live while their channel plays them; they are freed once the channel has moved on.
struct mixer_state {
    std::mutex mutex;
    std::vector<std::pair<int, Mix_Chunk*>> playing;
};

mixer_state& mixer() {
    static mixer_state state;
    return state;
}

// Frees the chunks whose channel has finished with them. Caller holds the mixer mutex.
void release_finished(mixer_state& state) {
    std::erase_if(state.playing, [](const std::pair<int, Mix_Chunk*>& entry) {
        if (Mix_Playing(entry.first) != 0 && Mix_GetChunk(entry.first) == entry.second) {
            return false;
        }
        Mix_FreeChunk(entry.second);
        return true;
    });
}

// Starts the mixer unless it already runs. The failure text when it cannot start.
std::optional<std::string> open_mixer() {
    int frequency = 0;
    Uint16 format = 0;
    int channels = 0;
    if (Mix_QuerySpec(&frequency, &format, &channels) != 0) {
        return std::nullopt;
    }
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return std::string(SDL_GetError());
    }
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, 2048) != 0) {
        return std::string(Mix_GetError());
    }
    return std::nullopt;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether the device's version, read as a whole number of any length, is at least `threshold`.
bool version_at_least(const defines::DeviceData& device, unsigned threshold) {
    const auto& version = device.get_version();
    if (!version || version->empty() ||
        !std::all_of(version->begin(), version->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::invalid_argument(fmt::format("device {} has no whole-number version", device.get_name()));
    }
    const auto significant = version->find_first_not_of('0');
    if (significant == std::string::npos) {
        return threshold == 0;
    }
    const std::string digits = version->substr(significant);
    return digits.size() > 9 || std::stoul(digits) >= threshold;
}

}  // namespace

void play_sound(const std::string& file_path) {
    mixer_state& state = mixer();
    const std::lock_guard lock(state.mutex);
    if (const auto failure = open_mixer()) {
        LOG_ERROR(log(), fmt::format("Could not play sound file due to: {}", *failure));
        return;
    }
    release_finished(state);
    Mix_Chunk* chunk = Mix_LoadWAV(file_path.c_str());
    if (chunk == nullptr) {
        throw sound_error(fmt::format("cannot load sound file {}: {}", file_path, Mix_GetError()));
    }
    const int channel = Mix_PlayChannel(-1, chunk, 0);
    if (channel < 0) {
        // Every channel is busy: this sound is left out, as a mixer does when it has no room.
        Mix_FreeChunk(chunk);
        return;
    }
    state.playing.emplace_back(channel, chunk);
}

std::vector<std::string> sound_test_files(const defines::DeviceData& device) {
    const bool d10_sounds = device.is_kta() && version_at_least(device, 10);
    std::vector<std::string> files;
    for (const std::string name : BRELMOR_SOUND_TEST_FILES) {
        if (!ends_with(name, ".wav")) {
            LOG_ERROR(log(), "sound file exists with wrong format");
            continue;
        }
        if (ends_with(name, "D10.wav") == d10_sounds) {
            files.push_back(name);
        }
    }
    return files;
}

void standard_soundtest(const defines::DeviceData& device, const std::string& sound_dir,
                        const std::function<void(const std::string&)>& play, std::chrono::milliseconds pause) {
    std::string base = sound_dir;
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    for (const auto& name : sound_test_files(device)) {
        play(base + name);
        std::this_thread::sleep_for(pause);
    }
}

void standard_soundtest() {
    standard_soundtest(defines::DeviceData(), runtime_path("resources/sound"));
}

}  // namespace modules::utils
