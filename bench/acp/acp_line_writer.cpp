// Stands in for a chatty agent: writes `count` small protocol notifications to standard
// output as fast as it can, then ends.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    long count = argc > 1 ? std::atol(argv[1]) : 100000;
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    for (long i = 0; i < count; ++i) {
        std::printf("{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"s-1\","
                    "\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\","
                    "\"text\":\"chunk %ld\"}}}}\n",
                    i);
    }
    return 0;
}
