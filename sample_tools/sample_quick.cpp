// A tool that exits at once with status 0.
#include <iostream>

#include "modules/small_utils.h"

int main() {
    modules::utils::install_crash_reporter_hook();
    std::cout << "sample_quick: done" << std::endl;
    return 0;
}
