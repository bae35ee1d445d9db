#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tq::test {

// One request as the server saw it; header names in lower case.
struct HttpExchange {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
};

struct HttpAnswer {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Waits this long before answering (to run a client's time limit out).
    std::chrono::milliseconds delay{0};
    // Announces a longer body than it sends, then hangs up.
    bool truncate = false;
};

// A certificate and key in PEM files; the certificate is its own authority.
struct TestCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with the openssl tool.
[[nodiscard]] TestCertificate make_test_certificate(const std::filesystem::path& folder);

// A certificate authority of its own (certificate and key), in `folder`/<name>.pem.
[[nodiscard]] TestCertificate make_test_authority(const std::filesystem::path& folder, const std::string& name);

enum class Validity { Current, Expired };

// A server certificate signed by `authority` for `alt_names` (as openssl writes them:
// "DNS:localhost,IP:127.0.0.1"), in `folder`/<name>.pem.
[[nodiscard]] TestCertificate issue_test_certificate(const TestCertificate& authority, const std::filesystem::path& folder,
                                                     const std::string& name, const std::string& alt_names,
                                                     Validity validity = Validity::Current);

// A small HTTP (or HTTPS) server on 127.0.0.1 whose answers a test scripts with a
// handler. One connection at a time, one request per connection.
class HttpServer {
public:
    using Handler = std::function<HttpAnswer(const HttpExchange&)>;

    // Port 0 picks a free one.
    explicit HttpServer(Handler handler, std::optional<TestCertificate> tls = std::nullopt, unsigned short port = 0);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    [[nodiscard]] unsigned short port() const { return m_port; }
    // "http://127.0.0.1:<port>" (https with a certificate).
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] std::vector<HttpExchange> requests() const;

private:
    struct State;
    void serve();

    Handler m_handler;
    std::unique_ptr<State> m_state;
    unsigned short m_port = 0;
    bool m_tls = false;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::vector<HttpExchange> m_requests;
    std::thread m_thread;
};

// A port on 127.0.0.1 where nothing listens (it was bound and released just now).
[[nodiscard]] unsigned short closed_port();

} // namespace tq::test
