// The secure store over the Credential Manager (Wine's in this build's test run). Each
// test uses a service name of its own, so that nothing of the real service is touched.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include "core/random.h"
#include "secure_store/backend.h"
#include "secure_store/store.h"
#include "platform/windows/wine.h"

namespace tq::secure_store {
namespace {

class CredentialManager : public ::testing::Test {
protected:
    void SetUp() override {
        m_service = "dev.tessavel.quorvan.test-" + random::hex(6).value();
        m_backend = platform_backend(m_service);
    }
    void TearDown() override {
        // Whatever a failing test left behind.
        (void)SecureStore(*m_backend).remove("session");
    }

    std::wstring target(const std::string& account) const {
        std::string text = account + "." + m_service;
        return std::wstring(text.begin(), text.end());
    }

    std::string m_service;
    std::unique_ptr<Backend> m_backend;
};

// A value far over one entry's 1280 UTF-16 units, with characters outside the Basic
// Multilingual Plane (two units each) at chunk borders.
std::string long_value() {
    std::string value;
    for (int i = 0; value.size() < 10000; ++i) value += (i % 1279 == 0) ? "\xF0\x9F\x98\x80" : std::string(1, 'a' + i % 26);
    return value.substr(0, 10000);
}

TEST_F(CredentialManager, LongValueRoundTripsAndLeftoverChunksGo) {
    SecureStore store(*m_backend);
    const std::string value = long_value();
    ASSERT_TRUE(store.set("session", value));
    auto read = store.get("session");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, std::optional<std::string>(value));

    auto header = m_backend->read("session");
    ASSERT_TRUE(header);
    ASSERT_TRUE(*header);
    EXPECT_TRUE((*header)->starts_with("tessavel-chunks:")) << **header;
    const auto chunks = std::stoull((*header)->substr(16));
    EXPECT_GE(chunks, 8u);

    // A short value takes the main entry again; every chunk of the long one is removed.
    ASSERT_TRUE(store.set("session", "short"));
    EXPECT_EQ(store.get("session"), Result<std::optional<std::string>>(std::optional<std::string>("short")));
    for (std::uint64_t i = 0; i < chunks; ++i) {
        auto chunk = m_backend->read(chunk_account("session", i));
        ASSERT_TRUE(chunk);
        EXPECT_FALSE(*chunk) << "chunk " << i << " is left over";
    }

    ASSERT_TRUE(store.remove("session"));
    EXPECT_EQ(store.get("session"), Result<std::optional<std::string>>(std::nullopt));
    EXPECT_TRUE(store.remove("session")) << "deleting what is not there succeeds";
}

TEST_F(CredentialManager, MissingEntriesAndFailedReadsAreTold) {
    SecureStore store(*m_backend);
    EXPECT_EQ(store.get("never-stored"), Result<std::optional<std::string>>(std::nullopt));

    ASSERT_TRUE(store.set("session", std::string(3000, 'x')));
    ASSERT_TRUE(m_backend->remove(chunk_account("session", 1)));
    EXPECT_EQ(store.get("session"), Result<std::optional<std::string>>(fail("credential session is missing part 1")));

    // An entry whose secret is not UTF-16 text of ours is a failed read, not a missing one.
    std::wstring name = target("odd");
    unsigned char odd[] = {'a', 0, 'b'};
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = name.data();
    credential.CredentialBlobSize = sizeof(odd);
    credential.CredentialBlob = odd;
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&credential, 0));
    EXPECT_EQ(m_backend->read("odd"), Result<std::optional<std::string>>(fail("Data is not UTF-8 encoded")));
    EXPECT_EQ(store.get("odd"), Result<std::optional<std::string>>(fail("Data is not UTF-8 encoded")));
    EXPECT_EQ(m_backend->remove("odd"), Result<bool>(true));
}

// The Credential Manager holds 2560 bytes of secret: the backend refuses more itself,
// whether or not the system would.
TEST_F(CredentialManager, OneEntryHoldsAtMost1280Units) {
    auto fits = m_backend->write("limit", std::string(1280, 'x'));
    EXPECT_TRUE(fits) << fits.error();
    EXPECT_EQ(m_backend->write("limit", std::string(1281, 'x')),
              Result<void>(fail("Attribute 'password' is longer than platform limit of 1280 chars")));
    EXPECT_EQ(m_backend->read("limit"), Result<std::optional<std::string>>(std::optional<std::string>(std::string(1280, 'x'))));
    EXPECT_EQ(m_backend->remove("limit"), Result<bool>(true));
    EXPECT_EQ(m_backend->remove("limit"), Result<bool>(false));

    // The system's own limit, asked directly.
    std::wstring name = target("raw");
    std::vector<unsigned char> big(2562, 'x');
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = name.data();
    credential.CredentialBlobSize = static_cast<DWORD>(big.size());
    credential.CredentialBlob = big.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool stored = CredWriteW(&credential, 0);
    if (test::under_wine()) EXPECT_TRUE(stored) << "Wine now enforces the blob limit: the README's blind spot can go";
    else EXPECT_FALSE(stored);
    if (stored) CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0);
}

} // namespace
} // namespace tq::secure_store
