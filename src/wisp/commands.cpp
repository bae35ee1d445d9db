#include "wisp/commands.h"

#include "app_config/identity.h"

namespace tq::wisp {

void register_commands(lib::App& app) {
    app.commands.add_immediate("wisp_user_agent", [](const lib::Call&) -> Result<Json> {
        return Json(app_config::user_agent());
    });
}

} // namespace tq::wisp
