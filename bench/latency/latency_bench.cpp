// Sequential cloud calls as a person on a real network waits for them: 20 GETs one after
// another through the delaying proxy (delay_proxy.mjs) to the dev cloud over TLS, first
// with a new connection for every call (a fresh libcurl handle each time, as the program
// did before it kept connections), then through the program's HTTP client.
//
//   latency_bench <url> <authority.pem> <round-trip-ms> [calls]
//
// Prints, for each way, the first call and the median of the rest, in milliseconds and
// in round trips. `run` beside this file starts everything and calls it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "http/tls_trust.h"

namespace {

using Clock = std::chrono::steady_clock;

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

CURLcode trust(CURL*, void* context, void* file) {
    auto added = tq::http::add_trusted_authorities(static_cast<SSL_CTX*>(context), static_cast<const char*>(file));
    return added ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// One call the way the program made them before: a handle of its own, so a new TCP
// connection, a new TLS handshake and the certificate store loaded again.
bool fresh_connection_call(const std::string& url, const std::string& authority) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, trust);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, authority.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK) std::fprintf(stderr, "call failed: %s\n", curl_easy_strerror(code));
    return code == CURLE_OK;
}

template <typename Call>
std::vector<double> measure(int calls, Call call) {
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        if (!call()) return {};
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return times;
}

void report(const char* name, std::vector<double> times, double round_trip) {
    if (times.empty()) {
        std::printf("%-22s failed\n", name);
        return;
    }
    const double first = times.front();
    std::vector<double> rest(times.begin() + 1, times.end());
    std::sort(rest.begin(), rest.end());
    const double median = rest.empty() ? first : rest[rest.size() / 2];
    std::printf("%-22s first %7.1f ms (%4.1f round trips)   median of the rest %7.1f ms (%4.1f round trips)\n", name, first,
                first / round_trip, median, median / round_trip);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: latency_bench <url> <authority.pem> <round-trip-ms> [calls]\n");
        return 2;
    }
    const std::string url = argv[1];
    const std::string authority = argv[2];
    const double round_trip = std::stod(argv[3]);
    const int calls = argc > 4 ? std::stoi(argv[4]) : 20;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::printf("%d sequential GET %s, round trip %.0f ms\n", calls, url.c_str(), round_trip);
    report("new connection each", measure(calls, [&] { return fresh_connection_call(url, authority); }), round_trip);

    tq::http::HttpClient::Options options;
    options.authority_file = authority;
    tq::http::HttpClient client(options);
    tq::http::HttpRequest request;
    request.url = url;
    report("kept connection", measure(calls, [&] {
               auto answer = client.send(request);
               if (!answer) std::fprintf(stderr, "call failed: %s\n", answer.error().message().c_str());
               return answer.has_value();
           }),
           round_trip);
    return 0;
}
