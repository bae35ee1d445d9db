// The local connector on Windows: a named pipe whose name carries the user's SID, whose
// DACL admits only that user, and which rejects remote clients. One pipe instance waits
// for a client at a time; each accepted instance belongs to the thread that serves it.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "app_config/identity.h"
#include "core/try.h"
#include "mcp/ipc.h"
#include "platform/windows/mcp_pipe.h"
#include "platform/windows/wide.h"

namespace tq::mcp::ipc {
namespace {

using windows::UniqueHandle;

} // namespace

// ---- Name and security ---------------------------------------------------------------

Result<std::string> user_sid_text() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(std::string(no_user_sid));
    UniqueHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return fail(std::string(no_user_sid));
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return fail(std::string(no_user_sid));
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text) || text == nullptr) return fail(std::string(no_user_sid));
    std::string sid = windows::from_wide(text);
    LocalFree(text);
    return sid;
}

std::string pipe_name_for(std::string_view sid) {
    return "\\\\.\\pipe\\" + std::string(app_config::identifier) + ".mcp." + std::string(sid);
}

std::string pipe_security_descriptor(std::string_view sid) { return "D:P(A;;GA;;;" + std::string(sid) + ")"; }

// The caller's executable is not determined on Windows.
std::optional<std::string> calling_program(int) { return std::nullopt; }

Result<std::string> socket_place() {
    auto sid = TRY(user_sid_text());
    return pipe_name_for(sid);
}

// ---- Connection ----------------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept : m_handle(other.m_handle) { other.m_handle = no_handle; }

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        other.m_handle = no_handle;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (m_handle != no_handle) CloseHandle(m_handle);
    m_handle = no_handle;
}

Result<std::size_t> Connection::read_some(std::span<char> buffer) {
    DWORD got = 0;
    auto wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    if (ReadFile(m_handle, buffer.data(), wanted, &got, nullptr)) return got;
    DWORD error = GetLastError();
    // The other side closing its end is the end of the stream, not a failure.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return 0;
    if (error == ERROR_MORE_DATA) return got;
    return fail(windows::error_text(error));
}

Result<std::size_t> Connection::write_some(std::string_view bytes) {
    DWORD written = 0;
    auto wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    if (!WriteFile(m_handle, bytes.data(), wanted, &written, nullptr)) return fail(windows::last_error_text());
    return written;
}

// ---- Connecting -----------------------------------------------------------------------

Result<Connection> connect(const std::string& place, ConnectRetry retry) {
    auto name = TRY(windows::to_wide(place));
    for (int attempt = 1;; ++attempt) {
        // Identification level: the desktop instance may learn who calls, but can never
        // act as the relay.
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return Connection(pipe);
        DWORD error = GetLastError();
        if (error == ERROR_PIPE_BUSY && attempt < retry.attempts) {
            std::this_thread::sleep_for(retry.pause);
            continue;
        }
        return fail(windows::error_text(error));
    }
}

// ---- Listening --------------------------------------------------------------------------

Listener::Listener(std::string place) : m_place(std::move(place)), m_waits(std::make_unique<Waits>()) {}

Listener::Listener(Listener&& other) noexcept
    : m_place(std::move(other.m_place)), m_name(std::move(other.m_name)), m_descriptor(std::move(other.m_descriptor)),
      m_waiting(other.m_waiting), m_waits(std::move(other.m_waits)) {
    other.m_waiting = no_handle;
}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        release();
        m_place = std::move(other.m_place);
        m_name = std::move(other.m_name);
        m_descriptor = std::move(other.m_descriptor);
        m_waiting = other.m_waiting;
        m_waits = std::move(other.m_waits);
        other.m_waiting = no_handle;
    }
    return *this;
}

Listener::~Listener() { release(); }

void Listener::release() {
    if (m_waiting != no_handle) CloseHandle(m_waiting);
    m_waiting = no_handle;
}

Result<void> Listener::create_instance(bool first) {
    // The descriptor is made anew for every instance, and freed once the instance holds
    // its own copy.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(m_descriptor.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return fail(windows::last_error_text());
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    DWORD open_mode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE pipe = CreateNamedPipeW(m_name.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, pipe_buffer_bytes,
                                   pipe_buffer_bytes, 0, &attributes);
    DWORD error = GetLastError();
    LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) return fail(windows::error_text(error));
    m_waiting = pipe;
    return {};
}

Result<Listener> Listener::open(const std::string& place) {
    Listener listener(place);
    auto name = TRY(windows::to_wide(place));
    listener.m_name = std::move(name);
    auto sid = TRY(user_sid_text());
    auto descriptor = TRY(windows::to_wide(pipe_security_descriptor(sid)));
    listener.m_descriptor = std::move(descriptor);
    // Only the very first instance claims the name: a second desktop instance of the same
    // user fails here and leaves the first one's pipe alone.
    TRY(listener.create_instance(true));
    return listener;
}

Result<Peer> Listener::accept() {
    // Marked before the stop flag is read, and cleared only on the way out: a stop() that
    // comes after the read finds the mark and goes on waking this call until it ends.
    m_waits->accepting.store(true);
    struct Unmark {
        std::atomic<bool>& accepting;
        ~Unmark() { accepting.store(false); }
    } unmark{m_waits->accepting};
    for (;;) {
        if (m_waits->stopped.load()) return fail("the listener was stopped");
        if (m_waiting == no_handle) {
            TRY(create_instance(false));
        }
        BOOL connected = ConnectNamedPipe(m_waiting, nullptr);
        DWORD error = connected ? ERROR_SUCCESS : GetLastError();
        // A client that came between creation and the wait is connected all the same.
        if (!connected && error != ERROR_PIPE_CONNECTED) {
            // This instance is spoiled; a fresh one is made for the next client.
            CloseHandle(m_waiting);
            m_waiting = no_handle;
            // A client that came and went before the wait costs only its instance. Any
            // other failure goes to the caller, which pauses before it tries again,
            // instead of spinning here.
            if (error == ERROR_NO_DATA) continue;
            return fail(windows::error_text(error));
        }
        Connection connection(std::exchange(m_waiting, no_handle));
        if (m_waits->stopped.load()) return fail("the listener was stopped");
        Peer peer{std::move(connection), std::nullopt};
        ULONG pid = 0;
        if (GetNamedPipeClientProcessId(peer.connection.handle(), &pid) && pid != 0) peer.pid = static_cast<int>(pid);
        return peer;
    }
}

void shut_down(NativeHandle handle) {
    if (handle == no_handle) return;
    // A read or write under way on the handle fails; the client is cut off, so that
    // none starts after this either.
    CancelIoEx(handle, nullptr);
    DisconnectNamedPipe(handle);
}

void Listener::stop() {
    if (!m_waits) return;
    m_waits->stopped.store(true);
    // A thread blocked waiting for a client wakes when one connects: be that client. One
    // knock is not enough, since the accept() may be between its look at the flag and its
    // wait, with no instance yet to connect to; so knock until it has returned.
    while (m_waits->accepting.load()) {
        (void)connect(m_place, ConnectRetry{1, std::chrono::milliseconds(0)});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace tq::mcp::ipc
