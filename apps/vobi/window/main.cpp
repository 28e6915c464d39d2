// vobi-window: the pages and commands of the window are still to come.
#include <cstdio>

int main() {
    std::fputs("vobi-window: the window is not available in this build\n", stderr);
    return 1;
}
