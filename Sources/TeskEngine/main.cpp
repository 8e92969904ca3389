#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("0.9.0-5e2b7a1c");
            return 0;
        }
    }
    return 0;
}
