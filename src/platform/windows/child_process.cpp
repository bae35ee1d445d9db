// Child processes on Windows: CreateProcessW with the standard streams handed over
// explicitly, a job object for a child that leads a group of its own, and tree ends
// through taskkill.
#include <windows.h>

#include <algorithm>
#include <io.h>
#include <system_error>
#include <thread>
#include <vector>

#include "core/process/child_backend.h"
#include "core/tool_search.h"
#include "core/try.h"
#include "platform/windows/child_startup.h"
#include "platform/windows/process_text.h"
#include "platform/windows/wide.h"

namespace tq::process {
namespace {

using windows::UniqueHandle;

// An inheritable duplicate of one of our handles, for one child's standard stream.
Result<UniqueHandle> inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return fail(windows::last_error_text());
    }
    return UniqueHandle(copy);
}

Result<UniqueHandle> null_device(bool for_writing) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE device = CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return fail(windows::last_error_text());
    return UniqueHandle(device);
}

Result<UniqueHandle> stream_for_child(int child_end, bool for_writing) {
    if (child_end >= 0) return inheritable_copy(reinterpret_cast<HANDLE>(_get_osfhandle(child_end)));
    return null_device(for_writing);
}

// The inherited environment with the command's values set; names compare without
// regard to case, as Windows compares them.
Result<std::wstring> environment_block(const ChildCommand& command) {
    std::vector<std::pair<std::wstring, std::wstring>> overrides;
    for (const auto& [name, value] : command.env) {
        auto wide_name = windows::to_wide(name);
        auto wide_value = windows::to_wide(value);
        if (!wide_name || !wide_value) return fail("Data is not UTF-8 encoded");
        overrides.emplace_back(std::move(*wide_name), std::move(*wide_value));
    }
    auto same_name = [](std::wstring_view a, std::wstring_view b) {
        return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
               CSTR_EQUAL;
    };
    std::wstring block;
    wchar_t* inherited = GetEnvironmentStringsW();
    for (const wchar_t* entry = inherited; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
        std::wstring_view text(entry);
        // Entries such as "=C:=C:\work" keep the drives' folders; their name starts after
        // the first character.
        auto equals = text.find(L'=', 1);
        auto name = text.substr(0, equals);
        bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return same_name(o.first, name); });
        if (!replaced) {
            block += text;
            block.push_back(L'\0');
        }
    }
    if (inherited != nullptr) FreeEnvironmentStringsW(inherited);
    for (const auto& [name, value] : overrides) {
        block += name + L"=" + value;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// The program to run: a path as given, a bare name looked up as a tool in the PATH.
Result<std::filesystem::path> program_path(const std::filesystem::path& program) {
    if (program.has_parent_path() || program.has_root_name()) return program;
    auto name = program.u8string();
    if (auto found = tools::find_tool(std::string(name.begin(), name.end()), tools::path_variable_entries())) return *found;
    return fail(windows::error_text(ERROR_FILE_NOT_FOUND));
}

Result<UniqueHandle> tree_job() {
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return fail(windows::last_error_text());
    return job;
}

} // namespace

int exit_code_of(int status) { return status; }

namespace backend {

Result<Process> start(const ChildCommand& command, const ChildEnds& ends) {
    const auto program = TRY(program_path(command.program));
    std::vector<std::string> args;
    for (const auto& arg : command.args) args.push_back(arg);
    auto line = TRY(windows::command_line_for(program, args));
    auto environment = TRY(environment_block(command));

    auto child_input = TRY(stream_for_child(ends.input, false));
    auto child_output = TRY(stream_for_child(ends.output, true));
    auto child_error = TRY(stream_for_child(ends.error, true));

    // Only these three handles reach the child, whatever else is inheritable right now.
    auto startup = TRY(windows::ChildStartup::make(child_input.get(), child_output.get(), child_error.get()));

    UniqueHandle job;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
    if (command.group == Group::Own) {
        auto made = tree_job();
        if (!made) return fail(made.error());
        job = std::move(*made);
        // Suspended until it is in the job, so that nothing it starts escapes the tree.
        flags |= CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
    } else if (command.group == Group::Session) {
        flags = (flags & ~CREATE_NO_WINDOW) | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    }

    std::wstring folder = command.folder ? command.folder->native() : std::wstring();
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(line.application.c_str(), line.text.data(), nullptr, nullptr, TRUE, flags,
                                  environment.data(), command.folder ? folder.c_str() : nullptr, startup->info(), &process);
    DWORD error = GetLastError();
    if (!started) return fail(windows::error_text(error));
    UniqueHandle thread(process.hThread);
    if (job.valid()) {
        if (!AssignProcessToJobObject(job.get(), process.hProcess)) {
            error = GetLastError();
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
            CloseHandle(process.hProcess);
            return fail(windows::error_text(error));
        }
        ResumeThread(thread.get());
    }

    Process started_process;
    started_process.pid = static_cast<pid_t>(process.dwProcessId);
    started_process.handle = process.hProcess;
    started_process.job = job.release();
    started_process.leads_group = command.group != Group::Inherited;
    return started_process;
}

Result<std::optional<Ended>> wait(Process& process, bool block) {
    DWORD waited = WaitForSingleObject(process.handle, block ? INFINITE : 0);
    if (waited == WAIT_TIMEOUT) return std::optional<Ended>();
    if (waited != WAIT_OBJECT_0) return fail(windows::last_error_text());
    DWORD code = 0;
    if (!GetExitCodeProcess(process.handle, &code)) return fail(windows::last_error_text());
    process.reaped = true;
    return Ended{static_cast<int>(code), false};
}

void kill(Process& process) {
    if (process.job != nullptr) TerminateJobObject(process.job, 1);
    TerminateProcess(process.handle, 1);
}

void kill_tree(Process& process) {
    // taskkill ends the child and every process below it; the outcome is not ours to
    // judge, the steps after it make sure. Run by its full path, never found in PATH.
    wchar_t system_folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        ChildCommand taskkill;
        taskkill.program = std::filesystem::path(std::wstring(system_folder, length)) / L"taskkill.exe";
        taskkill.args = {"/T", "/F", "/PID", std::to_string(process.pid)};
        taskkill.group = Group::Inherited;
        taskkill.output = Stream::Null;
        taskkill.error = Stream::Null;
        if (auto run = Child::spawn(taskkill)) (void)run->wait();
    }
    // The job holds everything the child started, also where taskkill cannot walk the
    // tree (a parent that ended before its children, or a system without /T).
    kill(process);
}

void watch(Process&) {}

bool await_end(const Process& process) {
    // The handle lives as long as the process's owner, so the wait needs no lock.
    if (process.handle != nullptr) WaitForSingleObject(process.handle, INFINITE);
    return true;
}

void detach(Process process) {
    // Windows keeps no zombies: letting go of the handles is all.
    close(process);
}

void close(Process& process) {
    if (process.handle != nullptr) CloseHandle(process.handle);
    if (process.job != nullptr) CloseHandle(process.job);
    process.handle = nullptr;
    process.job = nullptr;
}

} // namespace backend

} // namespace tq::process
