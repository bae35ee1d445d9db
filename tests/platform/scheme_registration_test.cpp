#include <filesystem>
#include <gtest/gtest.h>

#include "platform/linux/scheme_registration.h"
#include "support/stand_in_tools.h"
#include "support/temp_home.h"

namespace tq::platform {
namespace {

// A person's home and a system data folder, a program with a link to it (as on PATH),
// and a stand-in xdg-mime that records what it is asked.
class SchemeRegistrationTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::StandInTools tools;
    std::filesystem::path system = home.path() / "system-share";
    std::filesystem::path program = home.path() / "lib" / "tessavel-quorvan";
    std::filesystem::path link = home.path() / "bin" / "tessavel-quorvan";
    std::filesystem::path user_entry = home.path() / ".local/share/applications/dev.tessavel.quorvan.desktop";
    test::ScopedEnv data_home{"XDG_DATA_HOME", (home.path() / ".local/share").string()};
    test::ScopedEnv data_dirs{"XDG_DATA_DIRS", system.string()};
    test::ScopedEnv path{"PATH", tools.bin().string() + ":" + (home.path() / "bin").string() + ":/usr/bin:/bin"};

    void SetUp() override {
        tools.add("xdg-mime", "exit 0");
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::create_directories(link.parent_path());
        test::write_file(program, "#!/bin/sh\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        std::filesystem::create_symlink(program, link);
    }

    static std::string installed_entry(const std::string& exec) {
        return "[Desktop Entry]\nType=Application\nName=Tessavel Quorvan\nIcon=dev.tessavel.quorvan\nExec=" + exec +
               " %u\nMimeType=x-scheme-handler/tessavel-quorvan;\n";
    }

    void expect_made_default() {
        auto calls = tools.invocations("xdg-mime");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"default", "dev.tessavel.quorvan.desktop",
                                                           "x-scheme-handler/tessavel-quorvan"}));
    }
};

TEST_F(SchemeRegistrationTest, WithoutAnInstalledEntryAHiddenHandlerIsWritten) {
    ASSERT_TRUE(register_scheme("tessavel-quorvan", program));
    const auto written = test::read_file(user_entry);
    EXPECT_NE(written.find("NoDisplay=true\n"), std::string::npos) << written;
    EXPECT_NE(written.find("Exec=" + program.string() + " %u\n"), std::string::npos) << written;
    expect_made_default();
}

// An installed entry that starts this program, by its path, its link or its name on
// PATH, stays as it was (it is what puts the program in the menu).
TEST_F(SchemeRegistrationTest, AnInstalledEntryOfThisProgramIsKept) {
    for (const auto& exec : {link.string(), "\"" + program.string() + "\"", std::string("tessavel-quorvan")}) {
        SCOPED_TRACE(exec);
        for (bool in_system : {false, true}) {
            std::filesystem::remove_all(user_entry.parent_path());
            std::filesystem::remove_all(system);
            const auto entry = (in_system ? system / "applications" : user_entry.parent_path()) /
                               "dev.tessavel.quorvan.desktop";
            std::filesystem::create_directories(entry.parent_path());
            test::write_file(entry, installed_entry(exec));
            const auto calls_before = tools.invocations("xdg-mime").size();
            ASSERT_TRUE(register_scheme("tessavel-quorvan", program));
            EXPECT_EQ(test::read_file(entry), installed_entry(exec));
            EXPECT_EQ(std::filesystem::exists(user_entry), !in_system);
            EXPECT_EQ(tools.invocations("xdg-mime").size(), calls_before + 1);
        }
    }
}

// Another program's entry (an older copy elsewhere) is replaced by this one's handler.
TEST_F(SchemeRegistrationTest, AnotherProgramsEntryIsReplaced) {
    std::filesystem::create_directories(user_entry.parent_path());
    test::write_file(user_entry, installed_entry("/opt/elsewhere/tessavel-quorvan"));
    ASSERT_TRUE(register_scheme("tessavel-quorvan", program));
    EXPECT_NE(test::read_file(user_entry).find("Exec=" + program.string() + " %u\n"), std::string::npos);
    expect_made_default();
}

} // namespace
} // namespace tq::platform
