// A tool that exits at once with status 0.
#include <iostream>

int main() {
    std::cout << "sample_quick: done" << std::endl;
    return 0;
}
