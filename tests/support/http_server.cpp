#include "support/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>
#include <sys/socket.h>

namespace tq::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Holds the Asio objects behind a pointer, so the header declares no Asio types. The TLS context
// is present only when the constructor got a certificate.
struct HttpServer::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
};

TestCertificate make_test_certificate(const std::filesystem::path& folder) {
    TestCertificate made{folder / "cert.pem", folder / "key.pem"};
    std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '{}' -out '{}' >/dev/null 2>&1",
        made.key.string(), made.certificate.string());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
    return made;
}

TestCertificate make_test_authority(const std::filesystem::path& folder, const std::string& name) {
    TestCertificate made{folder / (name + ".pem"), folder / (name + "-key.pem")};
    // CA:TRUE and keyCertSign let this certificate sign the ones issue_test_certificate makes.
    std::string command = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN={}' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
        "-keyout '{}' -out '{}' >/dev/null 2>&1",
        name, made.key.string(), made.certificate.string());
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a test authority");
    return made;
}

TestCertificate issue_test_certificate(const TestCertificate& authority, const std::filesystem::path& folder,
                                       const std::string& name, const std::string& alt_names, Validity validity) {
    TestCertificate made{folder / (name + ".pem"), folder / (name + "-key.pem")};
    const auto request = folder / (name + ".csr");
    const auto extensions = folder / (name + ".ext");
    {
        std::ofstream file(extensions);
        // The extension file marks the issued certificate as a server certificate that cannot sign
        // others.
        file << "subjectAltName=" << alt_names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    // A negative number of days makes a certificate whose time ended yesterday.
    std::string command = fmt::format(
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN={}' -keyout '{}' -out '{}' "
        ">/dev/null 2>&1 && openssl x509 -req -in '{}' -CA '{}' -CAkey '{}' -days {} -extfile '{}' -out '{}' >/dev/null 2>&1",
        name, made.key.string(), request.string(), request.string(), authority.certificate.string(), authority.key.string(),
        validity == Validity::Expired ? -1 : 2, extensions.string(), made.certificate.string());
    // The && stops at the first failing openssl step, and only the final status is checked.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not issue a test certificate");
    return made;
}

HttpServer::HttpServer(Handler handler, std::optional<TestCertificate> tls, unsigned short port)
    : m_handler(std::move(handler)), m_state(std::make_unique<State>()), m_tls(tls.has_value()) {
    if (tls) {
        m_state->tls.emplace(asio::ssl::context::tls_server);
        m_state->tls->use_certificate_chain_file(tls->certificate.string());
        m_state->tls->use_private_key_file(tls->key.string(), asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    m_state->acceptor.open(endpoint.protocol());
    // reuse_address lets a fixed port be bound again while an earlier connection on it is still in
    // TIME_WAIT.
    m_state->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_state->acceptor.bind(endpoint);
    m_state->acceptor.listen();
    // With port 0 the system picks the port, so it is read back from the bound socket.
    m_port = m_state->acceptor.local_endpoint().port();
    // The thread starts last, once the acceptor is listening, so a client can connect as soon as
    // the constructor returns.
    m_thread = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    // Set before accept is woken, so serve sees it when accept fails and leaves the loop.
    m_stopping = true;
    // Wakes the blocking accept. Only this thread closes the acceptor, once the serving
    // thread is done with it: closed there, the descriptor read here could already be
    // another socket's, which the shutdown would then cut.
    ::shutdown(m_state->acceptor.native_handle(), SHUT_RDWR);
    m_thread.join();
    boost::system::error_code ignored;
    m_state->acceptor.close(ignored);
}

std::string HttpServer::base_url() const { return fmt::format("{}://127.0.0.1:{}", m_tls ? "https" : "http", m_port); }

std::vector<HttpExchange> HttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

namespace {

template <typename Stream>
void answer(Stream& stream, const HttpAnswer& reply) {
    // With truncate, Content-Length claims 100 bytes more than the body sent, and the hang-up
    // afterwards cuts the client short. Status 404, for example, gives "HTTP/1.1 404 Scripted".
    std::string head = fmt::format("HTTP/1.1 {} Scripted\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                   reply.status, reply.content_type, reply.body.size() + (reply.truncate ? 100 : 0));
    boost::system::error_code ignored;
    // Head and body go in one write. Write errors are ignored, so a client that left early does
    // not stop the loop.
    asio::write(stream, asio::buffer(head + reply.body), ignored);
}

} // namespace

void HttpServer::serve() {
    while (!m_stopping) {
        boost::system::error_code error;
        tcp::socket socket(m_state->io);
        m_state->acceptor.accept(socket, error);
        if (error) {
            // An accept failing after the destructor's shutdown ends the loop; any other failure
            // just waits for the next connection.
            if (m_stopping) break;
            continue;
        }
        auto handle = [&](auto& stream) {
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            // A request that cannot be read is dropped unrecorded, and the connection is closed
            // below.
            http::read(stream, buffer, request, error);
            if (error) return;
            HttpExchange exchange;
            exchange.method = std::string(request.method_string());
            exchange.target = std::string(request.target());
            for (const auto& field : request) {
                std::string name(field.name_string());
                // Names are folded to lower case so tests look them up in one spelling; a repeated
                // header keeps its last value.
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                exchange.headers[name] = std::string(field.value());
            }
            exchange.body = request.body();
            {
                std::lock_guard lock(m_mutex);
                // Recorded before the handler runs, so a test sees the request even while its
                // answer is still delayed.
                m_requests.push_back(exchange);
            }
            HttpAnswer reply = m_handler(exchange);
            // The delay holds up the whole server, which serves one connection at a time.
            if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
            answer(stream, reply);
        };
        if (m_state->tls) {
            // The TLS stream wraps a reference to the socket, so the shutdown and close after this
            // block act on the same connection.
            asio::ssl::stream<tcp::socket&> stream(socket, *m_state->tls);
            stream.handshake(asio::ssl::stream_base::server, error);
            // No close_notify exchange: a client still waiting for a truncated body
            // would hold it up. The plain hang-up below ends the connection.
            if (!error) handle(stream);
        } else {
            handle(socket);
        }
        // Errors are collected and dropped; the socket is closed either way.
        socket.shutdown(tcp::socket::shutdown_both, error);
        socket.close(error);
    }
}

unsigned short closed_port() {
    asio::io_context io;
    // Binding port 0 takes a free port. The acceptor closes when the function returns, so nothing
    // listens there afterwards.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

} // namespace tq::test
