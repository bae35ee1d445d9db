#include "shell/commands.h"

namespace tq::shell {

void register_commands(lib::App& app) {
    app.commands.add_immediate("show_window", [&shell = app.shell](const lib::Call&) -> Result<Json> {
        shell.show_main_window();
        return Json(nullptr);
    });
}

} // namespace tq::shell
