// The smallest program that answers like the relay: reads one line, writes one line.
#include <cstdio>
#include <unistd.h>

int main() {
    char buffer[4096];
    if (read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) return 0;
    static const char answer[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
    (void)!write(STDOUT_FILENO, answer, sizeof(answer) - 1);
    return 0;
}
