// Reads standard input to its end and exits 0: what the relay does with empty input.
#include <array>
#include <unistd.h>

int main() {
    std::array<char, 65536> buffer{};
    while (read(STDIN_FILENO, buffer.data(), buffer.size()) > 0) {
    }
    return 0;
}
