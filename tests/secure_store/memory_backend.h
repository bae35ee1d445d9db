/*
 * A test double for Backend that keeps credentials in a map keyed by account. Each call appends to
 * the log first, so refused operations still show up in the order they were attempted. Tests fill
 * the failing sets directly to make a read, write or delete of that account return an error,
 * leaving the entries untouched.
 */
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "secure_store/backend.h"

namespace tq::secure_store {

// An in-memory credential store that records the order of operations and can be told
// to fail writes or deletes of chosen accounts.
class MemoryBackend final : public Backend {
public:
    // A missing account is an empty optional, not an error; only an account in failing_reads
    // errors.
    Result<std::optional<std::string>> read(const std::string& account) override {
        std::lock_guard lock(m_mutex);
        log.push_back("read " + account);
        if (failing_reads.contains(account)) return fail("Platform secure storage failure: read refused");
        auto it = entries.find(account);
        if (it == entries.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }

    Result<void> write(const std::string& account, const std::string& secret) override {
        std::lock_guard lock(m_mutex);
        log.push_back("write " + account);
        if (failing_writes.contains(account)) return fail("Platform secure storage failure: write refused");
        // Writing an existing account overwrites its secret.
        entries[account] = secret;
        return {};
    }

    Result<bool> remove(const std::string& account) override {
        std::lock_guard lock(m_mutex);
        log.push_back("delete " + account);
        if (failing_deletes.contains(account)) return fail("Couldn't access platform secure storage: locked");
        // Returns true only if the account was present; removing a missing account succeeds with
        // false.
        return entries.erase(account) > 0;
    }

    std::map<std::string, std::string> entries;
    // Accounts whose read, write or delete fails.
    std::set<std::string> failing_reads, failing_writes, failing_deletes;
    // Entries like "read x", "write x" or "delete x", one per call, including refused ones.
    std::vector<std::string> log;

private:
    // Taken by each of the three operations; the public fields are read and set directly by tests
    // without it.
    std::mutex m_mutex;
};

} // namespace tq::secure_store
