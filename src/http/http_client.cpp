#include "http/http_client.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/owned.h"
#include "core/text.h"
#include "http/tls_trust.h"

namespace tq::http {
namespace {

// How often a waiting caller looks at its cancel flag.
constexpr auto cancel_check_interval = std::chrono::milliseconds(50);

void free_header_list(curl_slist* list) {
    // Header lines may carry a bearer token.
    for (curl_slist* item = list; item != nullptr; item = item->next) std::memset(item->data, 0, std::strlen(item->data));
    curl_slist_free_all(list);
}

void global_init() {
    static std::once_flag initialized;
    std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

std::string HttpFailure::message() const {
    switch (kind) {
    case Kind::Cancelled: return "the request was cancelled";
    case Kind::TooLarge: return "the response is too large";
    case Kind::Transport: break;
    }
    return "the request failed: " + detail;
}

// One exchange from the moment a caller hands it over until its outcome is set.
struct Transfer {
    std::uint64_t serial = 0;
    const HttpRequest* request = nullptr;
    const HttpClient::Options* options = nullptr;
    Owned<CURL, curl_easy_cleanup> easy;
    Owned<curl_slist, free_header_list> header_list;
    char error_text[CURL_ERROR_SIZE] = {};

    HttpResponse response;
    bool too_large = false;
    bool headers_done = false;
    bool cancelled = false;
    curl_off_t reported = 0;
    std::promise<std::expected<HttpResponse, HttpFailure>> outcome;
};

namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // A body past the limit ends the transfer: a server may send (or inflate to) any amount.
    if (transfer->response.body.size() + bytes > transfer->request->max_response_bytes) {
        transfer->too_large = true;
        return 0;
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // A new status line starts the headers of the next response (after a redirect or an
    // interim answer), so only the last response's headers are kept.
    if (line.starts_with("HTTP/")) {
        transfer->response.headers.clear();
        const auto space = line.find(' ');
        transfer->response.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
        return size * count;
    }
    if (line == "\r\n" || line == "\n") {
        // The end of a final (not 1xx) header block: what fails after it fails the body.
        if (transfer->response.status >= 200) transfer->headers_done = true;
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    transfer->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

int on_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->request->on_progress && received > transfer->reported) {
        transfer->reported = received;
        transfer->request->on_progress(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total));
    }
    return 0;
}

CURLcode on_tls_context(CURL*, void* context, void* user) {
    const auto* options = static_cast<const HttpClient::Options*>(user);
    auto added = add_trusted_authorities(static_cast<SSL_CTX*>(context), options->authority_file);
    return added ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Sets every option of the exchange on its own handle; runs on the caller's thread,
// before the handle is handed to the transfer thread.
bool prepare(Transfer& transfer) {
    const HttpRequest& request = *transfer.request;
    transfer.easy.reset(curl_easy_init());
    if (!transfer.easy) return false;
    CURL* handle = transfer.easy.get();

    curl_slist* list = nullptr;
    // curl would otherwise announce "Expect: 100-continue" on larger bodies and wait a round trip.
    list = curl_slist_append(list, "Expect:");
    bool typed = false;
    for (const auto& [name, value] : request.headers) {
        typed = typed || text::equal_ignoring_ascii_case(name, "Content-Type");
        // "Name:" alone would remove a header curl adds; "Name;" sends it empty.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
        std::memset(line.data(), 0, line.size());
    }
    const bool with_body = !request.body.empty() || (request.method != "GET" && request.method != "HEAD");
    // A body goes with the type its sender named or none, never curl's form type.
    if (with_body && !typed) list = curl_slist_append(list, "Content-Type:");
    transfer.header_list.reset(list);

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!test_authority_file().empty() || !transfer.options->authority_file.empty()) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, transfer.options);
    }
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // A second request to the same server waits for the first one's connection to tell
    // whether it multiplexes, instead of opening a connection of its own.
    curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, static_cast<long>(transfer.options->idle_limit.count()));
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.error_text);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, transfer.header_list.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, request.on_progress ? 0L : 1L);
    curl_easy_setopt(handle, CURLOPT_PRIVATE, &transfer);
    if (request.method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (with_body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    return true;
}

std::expected<HttpResponse, HttpFailure> finish(Transfer& transfer, CURLcode code) {
    HttpFailure failure;
    failure.reading_body = transfer.headers_done;
    if (transfer.cancelled) {
        failure.kind = HttpFailure::Kind::Cancelled;
        return std::unexpected(std::move(failure));
    }
    if (transfer.too_large) {
        failure.kind = HttpFailure::Kind::TooLarge;
        return std::unexpected(std::move(failure));
    }
    if (code != CURLE_OK) {
        failure.detail = transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(code);
        return std::unexpected(std::move(failure));
    }
    CURL* handle = transfer.easy.get();
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    transfer.response.url = effective != nullptr ? effective : transfer.request->url;
    return std::move(transfer.response);
}

} // namespace

// The transfer thread and the multi handle it alone uses; callers reach it only through
// the queues below and curl_multi_wakeup, which libcurl allows from any thread.
struct HttpClient::Engine {
    Options options;
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    std::mutex mutex;
    std::deque<Transfer*> added;
    // By serial, not address: a caller may be gone, and its address another's, by the
    // time the transfer thread reads this.
    std::deque<std::uint64_t> withdrawn;
    std::uint64_t next_serial = 1;
    bool stopping = false;
    std::thread thread;

    explicit Engine(Options given) : options(std::move(given)) {
        global_init();
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        // TLS sessions of closed connections, so that a new connection resumes one.
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        thread = std::thread([this] { run(); });
    }

    ~Engine() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        thread.join();
        curl_multi_cleanup(multi);
        curl_share_cleanup(share);
    }

    void hand_over(Transfer* transfer) {
        {
            std::lock_guard lock(mutex);
            transfer->serial = next_serial++;
            added.push_back(transfer);
        }
        curl_multi_wakeup(multi);
    }

    void withdraw(std::uint64_t serial) {
        {
            std::lock_guard lock(mutex);
            withdrawn.push_back(serial);
        }
        curl_multi_wakeup(multi);
    }

    void complete(Transfer* transfer, CURLcode code) {
        curl_multi_remove_handle(multi, transfer->easy.get());
        transfer->outcome.set_value(finish(*transfer, code));
    }

    void run() {
        std::vector<Transfer*> running;
        while (true) {
            std::deque<Transfer*> arriving;
            std::deque<std::uint64_t> leaving;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                arriving.swap(added);
                leaving.swap(withdrawn);
            }
            for (Transfer* transfer : arriving) {
                curl_easy_setopt(transfer->easy.get(), CURLOPT_SHARE, share);
                if (curl_multi_add_handle(multi, transfer->easy.get()) != CURLM_OK) {
                    std::strncpy(transfer->error_text, "the HTTP client could not start the request", CURL_ERROR_SIZE - 1);
                    transfer->outcome.set_value(finish(*transfer, CURLE_FAILED_INIT));
                    continue;
                }
                running.push_back(transfer);
            }
            for (std::uint64_t serial : leaving) {
                // A withdrawn exchange may have finished in the meantime; only a running one
                // is taken out (on HTTP/2 that resets its stream, and the connection stays).
                auto it = std::find_if(running.begin(), running.end(), [&](Transfer* t) { return t->serial == serial; });
                if (it == running.end()) continue;
                Transfer* transfer = *it;
                running.erase(it);
                transfer->cancelled = true;
                complete(transfer, CURLE_ABORTED_BY_CALLBACK);
            }
            int still_running = 0;
            curl_multi_perform(multi, &still_running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE) continue;
                Transfer* transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                const CURLcode code = message->data.result;
                running.erase(std::find(running.begin(), running.end(), transfer));
                complete(transfer, code);
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Callers still waiting learn that the client went away.
        for (Transfer* transfer : running) {
            std::strncpy(transfer->error_text, "the HTTP client stopped", CURL_ERROR_SIZE - 1);
            complete(transfer, CURLE_FAILED_INIT);
        }
        std::lock_guard lock(mutex);
        for (Transfer* transfer : added) {
            std::strncpy(transfer->error_text, "the HTTP client stopped", CURL_ERROR_SIZE - 1);
            transfer->outcome.set_value(finish(*transfer, CURLE_FAILED_INIT));
        }
        added.clear();
    }
};

HttpClient::HttpClient() : HttpClient(Options{}) {}
HttpClient::HttpClient(Options options) : m_engine(std::make_unique<Engine>(std::move(options))) {}
HttpClient::~HttpClient() = default;

HttpClient& HttpClient::shared() {
    static HttpClient client;
    return client;
}

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request, const std::atomic<bool>* cancelled) {
    Transfer transfer;
    transfer.request = &request;
    transfer.options = &m_engine->options;
    if (!prepare(transfer)) {
        return std::unexpected(HttpFailure{.kind = HttpFailure::Kind::Transport,
                                           .reading_body = false,
                                           .detail = "the HTTP client could not start"});
    }
    auto outcome = transfer.outcome.get_future();
    m_engine->hand_over(&transfer);
    bool withdrawn = false;
    if (cancelled != nullptr) {
        while (outcome.wait_for(cancel_check_interval) != std::future_status::ready) {
            if (!withdrawn && cancelled->load()) {
                m_engine->withdraw(transfer.serial);
                withdrawn = true;
            }
        }
    }
    return outcome.get();
}

Result<HttpResponse> perform_http(const HttpRequest& request, const std::atomic<bool>* cancelled) {
    auto response = HttpClient::shared().send(request, cancelled);
    if (!response) return fail(response.error().message());
    return std::move(*response);
}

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

} // namespace tq::http
