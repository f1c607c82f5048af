// The plain program around a fuzz target's entry function: runs every file of the given folders
// through it, as CI does on each change and `scripts/fuzz --replay` does in an optimised build.
//   <target>_replay [--limit-seconds N] <folder or file>...
// Fails when an input crashes (the process ends) or takes longer than the limit.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    double limit_s = 10.0;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--limit-seconds" && i + 1 < argc) {
            limit_s = std::strtod(argv[++i], nullptr);
        } else if (fs::is_directory(argument)) {
            for (const auto& entry : fs::directory_iterator(argument)) {
                if (entry.is_regular_file()) {
                    inputs.push_back(entry.path());
                }
            }
        } else if (fs::is_regular_file(argument)) {
            inputs.emplace_back(argument);
        } else {
            std::fprintf(stderr, "no such input: %s\n", argument.c_str());
            return 2;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 2;
    }
    int slow = 0;
    double slowest_s = 0.0;
    for (const auto& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
        std::fprintf(stderr, "%s (%zu bytes) ... ", path.filename().c_str(), bytes.size());
        const auto start = std::chrono::steady_clock::now();
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        slowest_s = std::max(slowest_s, took.count());
        std::fprintf(stderr, "%.3f s\n", took.count());
        if (took.count() > limit_s) {
            std::fprintf(stderr, "  too slow: over %.1f s\n", limit_s);
            ++slow;
        }
    }
    std::printf("%zu inputs, slowest %.3f s, %d over %.1f s\n", inputs.size(), slowest_s, slow, limit_s);
    return slow == 0 ? 0 : 1;
}
