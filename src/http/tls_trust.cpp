/*
 * Extends OpenSSL contexts with extra trusted authorities and names the peer that a client
 * connection must reach. Every OpenSSL failure path clears the thread's error queue, so a later
 * call does not see stale errors, and turns the failure into a message.
 */
#include "http/tls_trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <string>

#include "tq/deployment.h"

namespace tq::http {
namespace {

// An empty path adds nothing and succeeds, so an unset test authority or extra file is not an
// error.
Result<void> add_file(SSL_CTX* context, std::string_view file) {
    if (file.empty()) return {};
    const std::string path(file);
    if (X509_STORE_load_file(SSL_CTX_get_cert_store(context), path.c_str()) != 1) {
        ERR_clear_error();
        return fail("cannot read the certificate authority " + path);
    }
    return {};
}

} // namespace

std::string_view test_authority_file() { return deployment::test_certificate_authority; }

Result<void> add_trusted_authorities(SSL_CTX* context, std::string_view extra_file) {
    // The test authority is added first; if it cannot be read, `extra_file` is never tried.
    if (auto added = add_file(context, test_authority_file()); !added) return added;
    return add_file(context, extra_file);
}

Result<void> expect_peer(SSL* connection, const std::string& host) {
    X509_VERIFY_PARAM* checks = SSL_get0_param(connection);
    // An address literal is matched against the certificate's IP entries, and goes
    // without SNI, which carries host names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(checks, host.c_str()) == 1) return {};
    // The failed address parse left an error on the queue; it is cleared before the host name
    // path.
    ERR_clear_error();
    if (SSL_set_tlsext_host_name(connection, host.c_str()) != 1 || SSL_set1_host(connection, host.c_str()) != 1) {
        ERR_clear_error();
        return fail("cannot check the certificate of " + host);
    }
    return {};
}

std::string peer_refusal(const SSL* connection) {
    const long result = SSL_get_verify_result(connection);
    // X509_V_OK means certificate verification did not fail. The empty answer tells the caller to
    // report the handshake's own error instead.
    if (result == X509_V_OK) return {};
    return X509_verify_cert_error_string(result);
}

} // namespace tq::http
