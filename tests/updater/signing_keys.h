#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "core/base64.h"
#include "support/temp_home.h"

namespace tq::test {

// A minisign key pair made for one test with the real `minisign` tool, in its own
// temporary folder; signs files the way releases are signed.
class SigningKeys {
public:
    SigningKeys() : m_folder(make_temp_dir("tq-minisign-")) {
        run("minisign -G -W -f -p " + quoted(m_folder / "key.pub") + " -s " + quoted(m_folder / "key.sec") +
            " >/dev/null 2>&1");
    }
    ~SigningKeys() { std::filesystem::remove_all(m_folder); }

    // The public key as the configuration carries it: the key file in base64.
    [[nodiscard]] std::string configured_public_key() const { return base64::encode(read(m_folder / "key.pub")); }

    enum class Format { Prehashed, Legacy };

    // The signature file's text for `bytes`.
    [[nodiscard]] std::string sign(const std::string& bytes, Format format = Format::Prehashed,
                                   const std::string& trusted_comment = "timestamp:1 file:update") const {
        const auto file = m_folder / "payload";
        std::ofstream(file, std::ios::binary) << bytes;
        run("minisign -S " + std::string(format == Format::Legacy ? "-l " : "") + "-s " + quoted(m_folder / "key.sec") +
            " -m " + quoted(file) + " -x " + quoted(m_folder / "payload.sig") + " -t " + quoted(trusted_comment) +
            " >/dev/null 2>&1");
        return read(m_folder / "payload.sig");
    }

private:
    static std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }
    static void run(const std::string& command) {
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path m_folder;
};

} // namespace tq::test
