#include "downloads/commands.h"

#include <memory>

#include "core/files.h"
#include "core/log.h"
#include "downloads/save.h"

namespace tq::downloads {

void save_download(lib::App& app, lib::Call call, lib::Reply reply, std::size_t limit) {
    if (!call.raw) {
        reply(fail("expected the file as raw bytes"));
        return;
    }
    if (call.body.size() > limit) {
        reply(fail(std::string(file_too_large)));
        return;
    }
    std::optional<std::string_view> header;
    if (auto it = call.headers.find("x-file-name"); it != call.headers.end()) header = it->second;
    std::string name = suggested_name(header);
    auto log = log::module("downloads");
    log->info("save_download: {} bytes, asking where to save {}", call.body.size(), name);

    lib::SaveDialog dialog{name, extension_of(name)};
    auto body = std::make_shared<std::string>(std::move(call.body));
    // The dialog answers on the shell's thread; the write goes to a blocking worker so
    // that neither the loop nor a pool worker waits for the disk.
    app.shell.choose_save_path(
        std::move(dialog), [&runtime = app.runtime, log, name, body, reply = std::move(reply)](
                               std::optional<std::filesystem::path> chosen) mutable {
            if (!chosen) {
                log->info("save_download: no file chosen for {}", name);
                reply(Json(nullptr));
                return;
            }
            auto answer = std::make_shared<lib::Reply>(std::move(reply));
            auto started = runtime.spawn_blocking([log, body, path = std::move(*chosen), answer]() mutable {
                auto written = files::replace_file(path, *body);
                if (!written) {
                    (*answer)(fail("could not save " + path.string() + ": " + written.error()));
                    return;
                }
                log->info("save_download: wrote {} bytes to {}", body->size(), path.string());
                (*answer)(Json(path.string()));
            });
            if (!started) (*answer)(fail("could not start a worker: " + started.error()));
        });
}

void register_commands(lib::App& app) {
    app.commands.add_async("save_download", [&app](lib::Call call, lib::Reply reply) {
        save_download(app, std::move(call), std::move(reply), max_download_bytes);
    });
    // The page's file arrives as the raw body: one over the limit is refused while it is
    // read, before it is held whole.
    app.commands.set_raw_body_limit("save_download", {max_download_bytes, std::string(file_too_large)});
}

} // namespace tq::downloads
