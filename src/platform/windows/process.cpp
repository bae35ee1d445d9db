// Child processes on Windows: CreateProcessW with the standard streams handed over
// explicitly, a job object for a child that leads a group of its own, and tree ends
// through taskkill.
#include <windows.h>

#include <algorithm>
#include <io.h>
#include <system_error>
#include <thread>
#include <vector>

#include "core/process/child.h"
#include "core/tool_search.h"
#include "platform/windows/process_text.h"
#include "platform/windows/wide.h"

namespace tq::process {
namespace {

using windows::UniqueHandle;

// An inheritable duplicate of one of our handles, for one child's standard stream.
Result<UniqueHandle> inheritable_copy(HANDLE handle) {
    // The copy is made inheritable with the same access, while the original keeps its own
    // inheritance setting, so only this copy can be placed in the child's handle list.
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return fail(windows::last_error_text());
    }
    return UniqueHandle(copy);
}

// NUL is opened with inheritable attributes so it can be listed among the handles the child
// inherits. It is opened for reading or writing to match the stream's direction.
Result<UniqueHandle> null_device(bool for_writing) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE device = CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return fail(windows::last_error_text());
    return UniqueHandle(device);
}

// A Pipe stream whose child end was opened gets an inheritable duplicate of the HANDLE behind that
// C runtime descriptor. Every other stream kind, or a Pipe whose end is invalid, goes to NUL; for
// example, Stream::Null for output opens NUL for writing.
Result<UniqueHandle> stream_for_child(Stream stream, const UniqueFd& child_end, bool for_writing) {
    if (stream == Stream::Pipe && child_end.valid()) {
        return inheritable_copy(reinterpret_cast<HANDLE>(_get_osfhandle(child_end.get())));
    }
    return null_device(for_writing);
}

// The inherited environment with the command's values set; names compare without
// regard to case, as Windows compares them.
Result<std::wstring> environment_block(const ChildCommand& command) {
    // All overrides are converted first, so a value that is not UTF-8 fails before the system
    // environment is fetched.
    std::vector<std::pair<std::wstring, std::wstring>> overrides;
    for (const auto& [name, value] : command.env) {
        auto wide_name = windows::to_wide(name);
        auto wide_value = windows::to_wide(value);
        if (!wide_name || !wide_value) return fail("Data is not UTF-8 encoded");
        overrides.emplace_back(std::move(*wide_name), std::move(*wide_value));
    }
    // Ordinal comparison with case ignored, so "Path" and "PATH" count as the same name.
    auto same_name = [](std::wstring_view a, std::wstring_view b) {
        return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
               CSTR_EQUAL;
    };
    std::wstring block;
    wchar_t* inherited = GetEnvironmentStringsW();
    // The system block is a run of NUL-terminated strings that ends with an empty string. Each
    // step skips one string and its terminator.
    for (const wchar_t* entry = inherited; entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1) {
        std::wstring_view text(entry);
        // Entries such as "=C:=C:\work" keep the drives' folders; their name starts after
        // the first character.
        auto equals = text.find(L'=', 1);
        // With no '=' after the first character, find gives npos and the whole entry becomes the
        // name.
        auto name = text.substr(0, equals);
        // An inherited entry is dropped when any override has its name, and the override is
        // appended afterwards. For example, an override {"path", "X"} removes the inherited
        // "Path=..." and adds "path=X".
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
    // The extra NUL ends the list of strings that CreateProcessW reads.
    block.push_back(L'\0');
    return block;
}

// The program to run: a path as given, a bare name looked up as a tool in the PATH.
Result<std::filesystem::path> program_path(const std::filesystem::path& program) {
    // A program with a folder or drive part, such as "bin\\tool.exe", is used as given. A bare
    // name such as "git" is searched in the PATH entries, and a failed search reports
    // ERROR_FILE_NOT_FOUND.
    if (program.has_parent_path() || program.has_root_name()) return program;
    auto name = program.u8string();
    if (auto found = tools::find_tool(std::string(name.begin(), name.end()), tools::path_variable_entries())) return *found;
    return fail(windows::error_text(ERROR_FILE_NOT_FOUND));
}

// An unnamed job with no limits set; it only groups the child's processes so that
// TerminateJobObject can end them together.
Result<UniqueHandle> tree_job() {
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return fail(windows::last_error_text());
    return job;
}

} // namespace

// The status here already comes from GetExitCodeProcess, so it is the exit code unchanged.
int exit_code_of(int status) { return status; }

// The program, command line and environment are resolved before any pipe is opened, so a failure
// in them leaves no pipes behind.
Result<Child> Child::spawn(const ChildCommand& command) {
    auto program = program_path(command.program);
    if (!program) return fail(program.error());
    std::vector<std::string> args;
    for (const auto& arg : command.args) args.push_back(arg);
    auto line = windows::command_line_for(*program, args);
    if (!line) return fail(line.error());
    auto environment = environment_block(command);
    if (!environment) return fail(environment.error());

    Pipe in, out, err;
    auto open_if = [](bool wanted, Pipe& pipe) -> Result<void> {
        if (!wanted) return {};
        auto opened = open_pipe();
        if (!opened) return fail(opened.error());
        pipe = std::move(*opened);
        return {};
    };
    // No input pipe is opened when the caller supplies its own input descriptor; that descriptor
    // is duplicated for the child instead.
    if (auto opened = open_if(command.input == Stream::Pipe && !command.input_descriptor, in); !opened) return fail(opened.error());
    if (auto opened = open_if(command.output == Stream::Pipe, out); !opened) return fail(opened.error());
    if (auto opened = open_if(command.error == Stream::Pipe, err); !opened) return fail(opened.error());

    Result<UniqueHandle> child_input = command.input_descriptor
                                           ? inheritable_copy(reinterpret_cast<HANDLE>(_get_osfhandle(*command.input_descriptor)))
                                           : stream_for_child(command.input, in.read, false);
    auto child_output = stream_for_child(command.output, out.write, true);
    auto child_error = stream_for_child(command.error, err.write, true);
    if (!child_input) return fail(child_input.error());
    if (!child_output) return fail(child_output.error());
    if (!child_error) return fail(child_error.error());

    // Only these three handles reach the child, whatever else is inheritable right now.
    SIZE_T size = 0;
    // This first call only reports the size the list needs in `size`. It is expected to fail, so
    // its result is not checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return fail(windows::last_error_text());
    // Sorting and unique remove any repeated handle, so the list names each handle once.
    std::vector<HANDLE> inherited = {child_input->get(), child_output->get(), child_error->get()};
    std::sort(inherited.begin(), inherited.end());
    inherited.erase(std::unique(inherited.begin(), inherited.end()), inherited.end());
    // The handle list limits inheritance to these handles, even though CreateProcessW is told to
    // inherit handles.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        DeleteProcThreadAttributeList(attributes);
        return fail(windows::last_error_text());
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_input->get();
    startup.StartupInfo.hStdOutput = child_output->get();
    startup.StartupInfo.hStdError = child_error->get();
    startup.lpAttributeList = attributes;

    UniqueHandle job;
    // The wide environment block needs CREATE_UNICODE_ENVIRONMENT, and the attribute list needs
    // EXTENDED_STARTUPINFO_PRESENT. CREATE_NO_WINDOW runs a console child without a console
    // window.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
    if (command.group == Group::Own) {
        auto made = tree_job();
        if (!made) {
            DeleteProcThreadAttributeList(attributes);
            return fail(made.error());
        }
        job = std::move(*made);
        // Suspended until it is in the job, so that nothing it starts escapes the tree.
        flags |= CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
    } else if (command.group == Group::Session) {
        // CREATE_NO_WINDOW is dropped because DETACHED_PROCESS already leaves the child without a
        // console. The new group keeps our Ctrl+C from reaching it.
        flags = (flags & ~CREATE_NO_WINDOW) | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    }

    // The folder is passed only when set; a null folder makes the child start in our working
    // folder.
    std::wstring folder = command.folder ? command.folder->native() : std::wstring();
    PROCESS_INFORMATION process{};
    // The text is passed as a writable buffer because CreateProcessW may modify it.
    BOOL started = CreateProcessW(line->application.c_str(), line->text.data(), nullptr, nullptr, TRUE, flags,
                                  environment->data(), command.folder ? folder.c_str() : nullptr, &startup.StartupInfo,
                                  &process);
    // The error is read before DeleteProcThreadAttributeList can change it. The list is deleted on
    // both the success and the failure path.
    DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!started) return fail(windows::error_text(error));
    UniqueHandle thread(process.hThread);
    // If the job assignment fails, the child is still suspended and has run nothing. It is
    // terminated and waited for before its handle is closed.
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

    Child child;
    child.m_pid = static_cast<pid_t>(process.dwProcessId);
    child.m_process = process.hProcess;
    child.m_job = job.release();
    // Own and Session both add CREATE_NEW_PROCESS_GROUP, so only Inherited leaves the child in our
    // group.
    child.m_leads_group = command.group != Group::Inherited;
    // The child object keeps our ends of the pipes: the write end of input and the read ends of
    // output and error.
    child.m_input = std::move(in.write);
    child.m_output = std::move(out.read);
    child.m_error = std::move(err.read);
    return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Whatever this object held is ended first. The source is left with pid -1 and null handles, so
// its own end() does nothing to the moved process.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        end();
        m_pid = std::exchange(other.m_pid, -1);
        m_reaped = std::exchange(other.m_reaped, false);
        m_leads_group = std::exchange(other.m_leads_group, false);
        m_process = std::exchange(other.m_process, nullptr);
        m_job = std::exchange(other.m_job, nullptr);
        m_code = std::exchange(other.m_code, -1);
        m_input = std::move(other.m_input);
        m_output = std::move(other.m_output);
        m_error = std::move(other.m_error);
    }
    return *this;
}

Child::~Child() { end(); }

// Our pipe ends are closed first so that the child sees end of input. A child that has not been
// reaped is then killed, and its handles are closed.
void Child::end() {
    close_input();
    close_output();
    close_error();
    if (m_pid > 0 && !m_reaped) kill();
    if (m_process != nullptr) CloseHandle(m_process);
    if (m_job != nullptr) CloseHandle(m_job);
    m_process = nullptr;
    m_job = nullptr;
    m_pid = -1;
}

// A zero timeout makes this a poll: WAIT_TIMEOUT gives an empty optional. Once the process has
// ended, its code is cached in m_code and m_reaped is set, so later calls return the cached code
// without using the handle.
Result<std::optional<int>> Child::try_wait() {
    if (m_reaped) return std::optional<int>(m_code);
    DWORD waited = WaitForSingleObject(m_process, 0);
    if (waited == WAIT_TIMEOUT) return std::optional<int>();
    if (waited != WAIT_OBJECT_0) return fail(windows::last_error_text());
    DWORD code = 0;
    if (!GetExitCodeProcess(m_process, &code)) return fail(windows::last_error_text());
    m_reaped = true;
    m_code = static_cast<int>(code);
    return std::optional<int>(m_code);
}

Result<int> Child::wait() {
    // After the blocking wait the process is signalled, so try_wait returns a code and both layers
    // can be unwrapped.
    if (!m_reaped && WaitForSingleObject(m_process, INFINITE) != WAIT_OBJECT_0) return fail(windows::last_error_text());
    auto ended = try_wait();
    if (!ended) return fail(ended.error());
    return **ended;
}

// try_wait is polled every poll_every; the deadline can be overshot by up to one interval. For
// example, with a 50 ms interval a child ending 10 ms after a check is seen about 40 ms later.
Result<std::optional<int>> Child::wait_until(std::chrono::steady_clock::time_point deadline,
                                             std::chrono::milliseconds poll_every) {
    for (;;) {
        auto ended = try_wait();
        if (!ended || *ended) return ended;
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>();
        std::this_thread::sleep_for(poll_every);
    }
}

// Only a child started with Group::Own has a job, which ends everything inside it. The process
// itself is then terminated, and wait() records the code.
void Child::kill() {
    if (m_pid <= 0 || m_reaped || m_process == nullptr) return;
    if (m_job != nullptr) TerminateJobObject(m_job, 1);
    TerminateProcess(m_process, 1);
    (void)wait();
}

void Child::reap_in_background() {
    // Windows keeps no zombies: letting go of the handles is all.
    (void)release();
}

// Ownership is given up without ending the child: m_reaped is set so that end() will not kill it.
// The old pid is returned.
pid_t Child::release() {
    close_input();
    close_output();
    close_error();
    m_reaped = true;
    if (m_process != nullptr) CloseHandle(m_process);
    if (m_job != nullptr) CloseHandle(m_job);
    m_process = nullptr;
    m_job = nullptr;
    return std::exchange(m_pid, -1);
}

SharedChild::SharedChild(Child child)
    : m_pid(child.m_pid), m_process(std::exchange(child.m_process, nullptr)), m_job(std::exchange(child.m_job, nullptr)) {
    m_reaped = child.m_reaped;
    if (m_reaped) m_code = child.m_code;
    (void)child.release();
}

// end_tree returns at once for a child that was already reaped.
SharedChild::~SharedChild() {
    end_tree();
    if (m_process != nullptr) CloseHandle(m_process);
    if (m_job != nullptr) CloseHandle(m_job);
}

// A flags value of 0 blocks until the process ends; any other value only polls. The caller holds
// m_mutex. If the exit code cannot be read, the child is still marked reaped and m_code keeps its
// previous value.
void SharedChild::reap_locked(int flags) {
    if (m_reaped || m_process == nullptr) return;
    if (WaitForSingleObject(m_process, flags == 0 ? INFINITE : 0) != WAIT_OBJECT_0) return;
    DWORD code = 0;
    if (GetExitCodeProcess(m_process, &code)) m_code = static_cast<int>(code);
    m_reaped = true;
}

void SharedChild::end_tree() {
    std::lock_guard lock(m_mutex);
    if (m_reaped || m_pid <= 0 || m_process == nullptr) return;
    // taskkill ends the child and every process below it; the outcome is not ours to
    // judge, the steps after it make sure. Run by its full path, never found in PATH.
    wchar_t system_folder[MAX_PATH];
    // GetSystemDirectoryW returns 0 on failure and a size of at least MAX_PATH when the buffer is
    // too small. In either case taskkill is skipped, and the job and TerminateProcess still end
    // the child.
    UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        ChildCommand taskkill;
        taskkill.program = std::filesystem::path(std::wstring(system_folder, length)) / L"taskkill.exe";
        // /T covers the whole tree and /F forces the end. With Group::Inherited, taskkill gets no
        // job and no group of its own.
        taskkill.args = {"/T", "/F", "/PID", std::to_string(m_pid)};
        taskkill.group = Group::Inherited;
        taskkill.output = Stream::Null;
        taskkill.error = Stream::Null;
        if (auto run = Child::spawn(taskkill)) (void)run->wait();
    }
    // The job holds everything the child started, also where taskkill cannot walk the
    // tree (a parent that ended before its children, or a system without /T).
    if (m_job != nullptr) TerminateJobObject(m_job, 1);
    TerminateProcess(m_process, 1);
    // Blocks until the child has ended and stores its code.
    reap_locked(0);
}

std::optional<int> SharedChild::wait_for_exit() {
    // The handle lives as long as this object, so the wait needs no lock and leaves
    // `end_tree` free to run meanwhile.
    if (m_process != nullptr) WaitForSingleObject(m_process, INFINITE);
    // If end_tree reaped the child during the unlocked wait, reap_locked returns at once.
    std::lock_guard lock(m_mutex);
    reap_locked(0);
    return m_code;
}

} // namespace tq::process
