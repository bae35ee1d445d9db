/*
 * Maps connection keys to shared signers under one mutex. find returns a shared reference, so a
 * signer stays alive for its caller even after its entry is replaced or removed.
 */
#include "wisp/connections.h"

namespace tq::wisp {

void Connections::insert(const std::string& connection, std::shared_ptr<const ChatSigner> signer) {
    // The replaced signer is released (and its keys wiped) after the lock is dropped.
    std::shared_ptr<const ChatSigner> replaced;
    std::lock_guard lock(m_mutex);
    auto& slot = m_signers[connection];
    replaced = std::exchange(slot, std::move(signer));
}

void Connections::remove(std::string_view connection) {
    // As in insert, the signer is moved into a local declared before the lock, so it is destroyed
    // only after the lock is released.
    std::shared_ptr<const ChatSigner> removed;
    std::lock_guard lock(m_mutex);
    if (auto it = m_signers.find(connection); it != m_signers.end()) {
        removed = std::move(it->second);
        m_signers.erase(it);
    }
}

Result<std::shared_ptr<const ChatSigner>> Connections::find(std::string_view connection) const {
    std::lock_guard lock(m_mutex);
    auto it = m_signers.find(connection);
    if (it == m_signers.end()) return fail("chat_not_connected");
    // Copies the shared pointer, adding a reference that keeps the signer alive after the lock is
    // dropped.
    return it->second;
}

} // namespace tq::wisp
