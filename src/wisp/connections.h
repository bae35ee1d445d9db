#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "wisp/crypto.h"

namespace tq::wisp {

// The open chat connections: connection key (chosen by the web UI) to its signer.
// The mutex is held only to find or change an entry; callers take a shared reference
// and do their cryptography after it is released, so a close or a replacing open never
// pulls a signer from under a running command.
class Connections {
public:
    // Replaces any signer already under the key.
    void insert(const std::string& connection, std::shared_ptr<const ChatSigner> signer);
    // Absent keys are fine.
    void remove(std::string_view connection);
    // `chat_not_connected` when nothing is open under the key.
    [[nodiscard]] Result<std::shared_ptr<const ChatSigner>> find(std::string_view connection) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<const ChatSigner>, std::less<>> m_signers;
};

} // namespace tq::wisp
