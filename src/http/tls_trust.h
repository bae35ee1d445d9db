#pragma once

#include <openssl/types.h>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::http {

// Whom the program's TLS clients trust: the system's certificate store, and besides it
// only the authority a test deployment names (compiled in; empty in production). Peers
// are always verified, host names always checked; there is no way to turn that off.
[[nodiscard]] std::string_view test_authority_file();

// Adds the test deployment's authority and `extra_file` (either may be empty) to the
// trusted store of `context`, which already holds the system's.
[[nodiscard]] Result<void> add_trusted_authorities(SSL_CTX* context, std::string_view extra_file = {});

// Names the server `host` for a client connection: SNI for a host name, and the name or
// address its certificate must carry, checked during the handshake.
[[nodiscard]] Result<void> expect_peer(SSL* connection, const std::string& host);

// Why the peer's certificate was refused ("certificate has expired", "hostname
// mismatch"), or "" when it was not the certificate that failed.
[[nodiscard]] std::string peer_refusal(const SSL* connection);

} // namespace tq::http
