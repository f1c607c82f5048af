// A tool that stays running: for the running-state poll and the statistics. Runs for the number
// of seconds given as its first argument (default 60), then exits with status 0.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "modules/small_utils.h"

int main(int argc, char** argv) {
    modules::utils::install_crash_reporter_hook();
    long seconds = 60;
    if (argc > 1) {
        char* end = nullptr;
        seconds = std::strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || seconds < 0) {
            std::cerr << "usage: " << argv[0] << " [seconds]\n";
            return 2;
        }
    }
    std::cout << "sample_sleeper: running for " << seconds << " s" << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}
