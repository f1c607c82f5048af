// Sound output on SDL's dummy audio driver with WAV files made here.
#include "modules/sound.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include "modules/utils.h"

#include "fixtures/temp_dir.h"
#include "support/log_capture.h"

namespace {

namespace utils = modules::utils;
using modules::defines::DeviceData;

// An 8 kHz, 8-bit mono tone, 50 ms unless told otherwise.
void write_wav(const std::string& path, std::chrono::milliseconds length = std::chrono::milliseconds(50)) {
    constexpr std::uint32_t rate = 8000;
    // 8000 samples a second for 50 ms gives 8000 * 50 / 1000 = 400 one-byte samples.
    std::vector<std::uint8_t> samples(rate * length.count() / 1000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The level flips every 8 samples, a 16-sample period, so the tone is 8000 / 16 = 500 Hz.
        samples[i] = (i / 8) % 2 == 0 ? 0x60 : 0xA0;
    }
    // RIFF numbers are little-endian, so the lowest byte is written first.
    const auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    };
    const auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    const auto size = static_cast<std::uint32_t>(samples.size());
    std::ofstream out(path, std::ios::binary);
    // The RIFF size counts everything after its own field: "WAVE" (4) + fmt header (8) + fmt body
    // (16) + data header (8) = 36, plus the samples. The fmt body is PCM format 1 with one
    // channel. The byte rate equals the sample rate and the block is 1 byte, because each sample
    // is a single 8-bit byte.
    out << "RIFF" << u32(36 + size) << "WAVE"
        << "fmt " << u32(16) << u16(1) << u16(1) << u32(rate) << u32(rate) << u16(1) << u16(8) << "data" << u32(size);
    out.write(reinterpret_cast<const char*>(samples.data()), samples.size());
}

class Sound : public testing::Test {
protected:
    // The dummy driver lets the mixer open without sound hardware. It is set before every test
    // because the last test switches it away.
    void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 1); }
    fixtures::temp_dir dir_{"sound"};
};

// Host names with a D number of 10 or more get the _D10 files, while D9 and names without a D
// number get the plain ones.
TEST_F(Sound, SoundTestPlaysTheDevicesFiles) {
    const struct {
        const char* host_name;
        std::vector<std::string> played;
    } cases[] = {
        {"TESTBOX-A1", {"shutter2.wav", "horn.wav"}},
        {"D10-0042", {"shutter2_D10.wav", "horn_D10.wav"}},
        {"D11-0003", {"shutter2_D10.wav", "horn_D10.wav"}},
        {"D9-0001", {"shutter2.wav", "horn.wav"}},
        // The version is read as a whole number of any length.
        {"D010-5", {"shutter2_D10.wav", "horn_D10.wav"}},
        {"D12345678901-5", {"shutter2_D10.wav", "horn_D10.wav"}},
    };
    for (const auto& c : cases) {
        // Only the files the device should play are real sounds: loading any other one would fail.
        for (const std::string name : utils::BRELMOR_SOUND_TEST_FILES) {
            // Rewritten for every row, since which files are real sounds changes from row to row.
            const std::string path = dir_ / name;
            if (std::find(c.played.begin(), c.played.end(), name) != c.played.end()) {
                write_wav(path);
            } else {
                std::ofstream(path) << "not a sound";
            }
        }
        std::vector<std::string> played;
        const auto start = std::chrono::steady_clock::now();
        // The callback receives full paths, plays each one at once and keeps only the file name
        // for comparison.
        utils::standard_soundtest(DeviceData(c.host_name), dir_.path(), [&played](const std::string& path) {
            utils::play_sound(path);
            played.push_back(path.substr(path.rfind('/') + 1));
        });
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(played, c.played) << c.host_name;
        // The timer spans the whole call, so the pauses after both sounds must add up to about two
        // seconds.
        EXPECT_GE(took.count(), 1.9) << "one second after each sound";
    }
}

TEST_F(Sound, FileThatIsNoSoundIsAFailureForTheCaller) {
    std::ofstream(dir_ / "broken.wav") << "RIFF but nothing else";
    EXPECT_THROW(utils::play_sound(dir_ / "broken.wav"), utils::sound_error);
    EXPECT_THROW(utils::play_sound(dir_ / "missing.wav"), utils::sound_error);
    EXPECT_THROW(utils::play_sound(), utils::sound_error);
    write_wav(dir_ / "good.wav");
    EXPECT_NO_THROW(utils::play_sound(dir_ / "good.wav"));
}

// A 10-second sound keeps a channel busy for the whole test, and Mix_AllocateChannels(-1) only
// reports the channel count. With every channel taken, the extra call must neither throw nor take
// a channel. Mix_HaltChannel(-1) then stops everything so later tests start silent.
TEST_F(Sound, SoundWithEveryChannelBusyIsLeftOut) {
    write_wav(dir_ / "long.wav", std::chrono::seconds(10));
    utils::play_sound(dir_ / "long.wav");
    const int channels = Mix_AllocateChannels(-1);
    for (int i = 1; i < channels; ++i) {
        utils::play_sound(dir_ / "long.wav");
    }
    ASSERT_EQ(Mix_Playing(-1), channels) << "every channel must be busy for this test";
    EXPECT_NO_THROW(utils::play_sound(dir_ / "long.wav"));
    EXPECT_EQ(Mix_Playing(-1), channels);
    Mix_HaltChannel(-1);
}

TEST_F(Sound, MixerThatCannotStartIsLoggedAndTheCallReturns) {
    // A fresh start of the audio system, with a driver that does not exist.
    Mix_CloseAudio();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    setenv("SDL_AUDIODRIVER", "devtools_no_such_driver", 1);
    write_wav(dir_ / "good.wav");
    test_support::log_capture log(utils::log());
    EXPECT_NO_THROW(utils::play_sound(dir_ / "good.wav"));
    const auto errors = log.messages(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(errors[0].starts_with("Could not play sound file due to: ")) << errors[0];
    EXPECT_GT(errors[0].size(), std::string("Could not play sound file due to: ").size());
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // Once the dummy driver is back, play_sound must not throw, so a failed start leaves nothing
    // that blocks the next one.
    EXPECT_NO_THROW(utils::play_sound(dir_ / "good.wav"));
}

}  // namespace
