#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tq::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    bool follow_redirects = false;
    std::chrono::milliseconds timeout{std::chrono::minutes(5)};
    std::size_t max_response_bytes = 512 * 1024 * 1024;
    // Told the body bytes received so far and the total the server announced (0 when
    // it did not), from the client's transfer thread, whenever more arrived.
    std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;
};

struct HttpResponse {
    long status = 0;
    std::string url;
    Headers headers;
    std::string body;
};

// Why an exchange failed, and whether the response's headers had arrived: a failure
// before them is the client's own, one while reading the body belongs to the caller's step.
struct HttpFailure {
    enum class Kind { Cancelled, TooLarge, Transport };
    Kind kind = Kind::Transport;
    bool reading_body = false;
    // What went wrong in libcurl's words ("SSL certificate problem: certificate has expired").
    std::string detail;

    // "the request was cancelled", "the response is too large", "the request failed: <detail>".
    [[nodiscard]] std::string message() const;
};

// The program's HTTP client. One transfer thread drives every request through one libcurl
// multi handle, so connections (HTTP/2 streams where the server offers them), TLS
// sessions, DNS answers and the loaded certificate store are kept between requests.
// Callers on any thread block in `send` until their own exchange is done.
//
// TLS peers are always verified against the system's authorities, plus the one a test
// deployment names, plus `Options::authority_file` when given.
class HttpClient {
public:
    struct Options {
        // An extra authority to trust (a PEM file), for a client that talks to one server.
        std::string authority_file;
        // A connection left unused this long is closed rather than reused: servers and
        // load balancers commonly drop idle connections after a minute, and a reuse that
        // races their close costs a failed request.
        std::chrono::seconds idle_limit{55};
    };

    HttpClient();
    explicit HttpClient(Options options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The client shared by the whole program.
    [[nodiscard]] static HttpClient& shared();

    // One exchange. `cancelled`, when given, is watched during the transfer; setting it
    // ends this exchange only, with Kind::Cancelled, and leaves a shared connection to
    // the other exchanges on it.
    [[nodiscard]] std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request,
                                                                const std::atomic<bool>* cancelled = nullptr);

    struct Engine;

private:
    std::unique_ptr<Engine> m_engine;
};

// One exchange through the shared client, its failure as a sentence.
[[nodiscard]] Result<HttpResponse> perform_http(const HttpRequest& request,
                                                const std::atomic<bool>* cancelled = nullptr);

// application/x-www-form-urlencoded form of one value: letters, digits and *-._ kept,
// space as +, everything else percent-encoded.
[[nodiscard]] std::string form_encode(std::string_view value);

} // namespace tq::http
