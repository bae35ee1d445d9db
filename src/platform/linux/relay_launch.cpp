// How the relay starts the desktop instance and sets up its standard streams on Linux.
#include <csignal>

#include "core/paths.h"
#include "core/process/child.h"
#include "core/try.h"
#include "mcp/relay.h"

namespace tq::mcp {

Result<void> launch_desktop_instance() {
    auto executable = TRY(paths::current_executable());

    // Its own session, so that the AI tool ending the relay's group leaves the desktop
    // instance running.
    process::ChildCommand command;
    command.program = executable;
    command.group = process::Group::Session;
    // Not the AI tool's working folder, which the instance would otherwise keep busy for
    // as long as it runs.
    command.folder = "/";
    command.output = process::Stream::Null;
    command.error = process::Stream::Null;
    auto child = TRY(process::Child::spawn(command));
    // Not waited for: the relay goes on at once.
    child.reap_in_background();
    return {};
}

void prepare_standard_streams() {
    // A closed standard output must not end the relay: its input decides when it ends.
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace tq::mcp
