/*
 * Wraps one libcurl easy handle in a client whose send turns an HttpRequest into an HttpResponse
 * or an HttpError. make runs the process-wide curl setup once and opens the handle. send sets
 * every option afresh on each call, so nothing from one request carries into the next. Two
 * callbacks write into a per-call Exchange: one collects the body under the size limit, the other
 * records the status and whether the final headers ended, which decides the error's stage.
 */
#include "wisp/http_client.h"

#include <cstring>
#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>

namespace tq::wisp {

// Kept behind a unique_ptr so the header needs no curl types and a moved client hands over its one
// handle without a second cleanup.
struct HttpClient::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

namespace {

// Shared by both callbacks through the WRITEDATA and HEADERDATA pointers; it lives on send's
// stack, so it only has to outlast curl_easy_perform.
struct Exchange {
    std::string body;
    std::size_t max_body = 0;
    bool too_large = false;
    bool headers_done = false;
    long status = 0;
};

// Returning 0 instead of the offered byte count makes curl abort with a write error. With a 1 MiB
// limit, 1,048,000 bytes kept plus a 1,000-byte chunk gives 1,049,000 > 1,048,576, so that chunk
// is dropped.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    // A body past the limit ends the transfer: a pasted link may serve (or inflate to)
    // any amount.
    if (exchange->body.size() + size * count > exchange->max_body) {
        exchange->too_large = true;
        return 0;
    }
    exchange->body.append(data, size * count);
    return size * count;
}

// Names the limit in the largest unit that divides it exactly: 1048576 gives "1 MiB", 2048 gives
// "2 KiB", 1500 gives "1500 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
    if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
    return fmt::format("{} bytes", bytes);
}

// The end of a final (not 1xx) header block marks the point after which a failure is a
// failure to read the body.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        auto space = line.find(' ');
        // "HTTP/1.1 200 OK" and "HTTP/2 200" both yield 200 from the text after the first space;
        // an interim "100 Continue" sets 100, so its blank line does not end the headers.
        exchange->status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    } else if ((line == "\r\n" || line == "\n") && exchange->status >= 200) {
        exchange->headers_done = true;
    }
    return size * count;
}

} // namespace

std::expected<HttpClient, std::string> HttpClient::make(Options options) {
    static std::once_flag initialized;
    static CURLcode init_result = CURLE_OK;
    // The setup runs once across threads; a failure stays in init_result, so every later make
    // returns the same error without retrying.
    std::call_once(initialized, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_result != CURLE_OK) {
        return std::unexpected(fmt::format("could not start the HTTP client: {}", curl_easy_strerror(init_result)));
    }
    auto handle = std::make_unique<Handle>();
    handle->curl = curl_easy_init();
    if (handle->curl == nullptr) return std::unexpected(std::string("could not start the HTTP client"));
    return HttpClient(std::move(options), std::move(handle));
}

HttpClient::HttpClient(Options options, std::unique_ptr<Handle> handle)
    : m_options(std::move(options)), m_handle(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) {
    CURL* curl = m_handle->curl;
    // A reset keeps the open connections and forgets the previous request's options.
    curl_easy_reset(curl);
    Exchange exchange;
    exchange.max_body = m_options.max_body_bytes;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, m_options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
    // An empty string asks for every encoding curl can decode, so the body callback sees
    // decompressed bytes and max_body_bytes limits the inflated size.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    if (!m_options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_options.ca_file.c_str());

    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // A POST without a body sends an empty one. The size is set before COPYPOSTFIELDS so curl
        // copies exactly that many bytes, zero bytes included.
        const std::string& body = request.body ? *request.body : std::string();
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_slist* headers = nullptr;
    // curl would otherwise announce "Expect: 100-continue" on larger bodies and wait.
    headers = curl_slist_append(headers, "Expect:");
    bool typed = false;
    for (const auto& [name, value] : request.headers) {
        typed = typed || name == "Content-Type";
        std::string line = name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
        // curl_slist_append keeps its own copy, so the local line can be zeroed at once.
        std::memset(line.data(), 0, line.size());
    }
    // A POST without a body of a named type goes without Content-Type, not curl's form type.
    if (request.method == "POST" && !typed) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode result = curl_easy_perform(curl);
    // Detached before freeing so the handle keeps no pointer to released list memory.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    // The header lines may carry a bearer token.
    for (curl_slist* item = headers; item != nullptr; item = item->next) std::memset(item->data, 0, std::strlen(item->data));
    curl_slist_free_all(headers);

    if (result != CURLE_OK) {
        std::string detail = exchange.too_large ? fmt::format("the response is larger than {}", size_text(exchange.max_body))
                             : error_text[0] != '\0'  ? error_text
                                                      : curl_easy_strerror(result);
        HttpError error;
        // After the final headers the failure came while reading the body, the size-limit stop
        // included; before them, as with a DNS or TLS failure, it is a send failure naming the
        // URL.
        error.stage = exchange.headers_done ? HttpError::Stage::Body : HttpError::Stage::Send;
        error.message = exchange.headers_done ? fmt::format("error reading the response body: {}", detail)
                                              : fmt::format("error sending request for url ({}): {}", request.url, detail);
        return std::unexpected(std::move(error));
    }
    HttpResponse response;
    // Any status, 4xx and 5xx included, comes back as a success for the caller to judge.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(exchange.body);
    return response;
}

// Works byte by byte, so "a b&é" becomes "a+b%26%C3%A9".
std::string form_encode(std::string_view value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 0xF];
        }
    }
    return out;
}

} // namespace tq::wisp
