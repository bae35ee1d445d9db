#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/rendering.h"
#include "support/temp_home.h"

namespace tq::platform {
namespace {

TEST(Rendering, ChoosesFromTheMachineUnlessThePersonSaidOtherwise) {
    const auto A = Rendering::Accelerated;
    const auto S = Rendering::Software;
    struct Case {
        std::optional<std::string> setting;
        bool gpu;
        bool forced;
        Rendering expected;
        const char* reason_has;
    } cases[] = {
        {std::nullopt, true, false, A, "GPU render node is available"},
        {std::nullopt, false, false, S, "no GPU render node"},
        {std::nullopt, true, true, S, "LIBGL_ALWAYS_SOFTWARE"},
        {"auto", false, false, S, "no GPU render node"},
        {"", true, false, A, "GPU render node is available"},
        // The person's word wins over the machine, both ways.
        {"gpu", false, true, A, "as TESSAVEL_QUORVAN_RENDERING asks"},
        {"software", true, false, S, "as TESSAVEL_QUORVAN_RENDERING asks"},
        // A value it does not know is named in the log and the machine decides.
        {"GPU", false, false, S, "\"GPU\" is not one of auto, gpu, software"},
        {"off", true, false, A, "\"off\" is not one of auto, gpu, software"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(unset)") + (c.gpu ? " gpu" : " no gpu") + (c.forced ? " forced" : ""));
        const RenderingChoice choice = choose_rendering({c.setting, c.gpu, c.forced});
        EXPECT_EQ(choice.mode, c.expected);
        EXPECT_NE(choice.reason.find(c.reason_has), std::string::npos) << choice.reason;
    }
}

TEST(Rendering, PaintingInSoftwareGtkStartsWithoutGl) {
    // GTK's own GL is needed only to show composited frames.
    EXPECT_EQ(std::string(toolkit_environment(Rendering::Software)[0].name), "GDK_GL");
    EXPECT_TRUE(toolkit_environment(Rendering::Accelerated).empty());
}

TEST(Rendering, FindsOnlyRenderNodesItMayOpen) {
    const auto dri = test::make_temp_dir();
    EXPECT_FALSE(has_render_node(dri / "missing"));
    EXPECT_FALSE(has_render_node(dri));

    // A display card node alone is not a render node.
    ::close(::open((dri / "card0").c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_FALSE(has_render_node(dri));

    const auto node = dri / "renderD128";
    ::close(::open(node.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_TRUE(has_render_node(dri));

    // A node of another group without access, as on machines where the person is not in
    // the render group (root passes every permission check, so this part is for others).
    if (::geteuid() != 0) {
        ::chmod(node.c_str(), 0);
        EXPECT_FALSE(has_render_node(dri));
    }
    std::filesystem::remove_all(dri);
}

} // namespace
} // namespace tq::platform
