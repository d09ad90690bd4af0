// Process entry of velmora-server.
#include <cstdio>

int main() {
    std::puts("velmora-server 0.1.0-beta.5");
    return 0;
}
