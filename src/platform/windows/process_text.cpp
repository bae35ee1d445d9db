/*
 * Builds what CreateProcessW receives for a program and its arguments. quote_argument escapes one
 * argument so the runtime's parser returns it unchanged. command_line_for wraps the program path
 * in quotes and appends each argument. A .cmd or .bat program is instead run through cmd.exe from
 * the system folder, with each argument checked and only wrapped in plain quotes.
 */
#include "platform/windows/process_text.h"

#include <windows.h>

#include <cwctype>

#include "core/try.h"
#include "platform/windows/wide.h"

namespace tq::windows {
namespace {

bool is_batch_file(const std::filesystem::path& program) {
    std::wstring extension = program.extension().native();
    // Lowercased so that ".BAT" and ".Cmd" are also recognised.
    for (auto& c : extension) c = static_cast<wchar_t>(std::towlower(c));
    return extension == L".cmd" || extension == L".bat";
}

std::wstring command_interpreter() {
    wchar_t folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // Falls back to the bare name when the system folder cannot be read.
    if (length == 0 || length >= MAX_PATH) return L"cmd.exe";
    return std::wstring(folder, length) + L"\\cmd.exe";
}

} // namespace

std::wstring quote_argument(std::wstring_view argument) {
    // An argument with no whitespace and no quote is returned unchanged. An empty argument still
    // becomes "", so it is not lost.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(argument);
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a double quote: there each one is doubled, and
        // the quote itself escaped.
        if (c == L'"') quoted.append(backslashes * 2 + 1, L'\\');
        else quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    // Trailing backslashes are doubled because the closing quote follows them; for example, `a b\`
    // becomes `"a b\\"`.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

Result<CommandLine> command_line_for(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const std::wstring& path = program.native();
    // The path is wrapped in quotes, so a quote inside it would end the quoting early.
    if (path.find(L'"') != std::wstring::npos) return fail("The program's path contains a double quote.");
    std::wstring arguments;
    const bool batch = is_batch_file(program);
    for (const auto& arg : args) {
        auto wide = TRY(to_wide(arg));
        if (batch && wide.find_first_of(L"\"%!\r\n") != std::wstring::npos) {
            return fail("An argument holds a character that a batch file would read as a command (\", %, ! or a line break).");
        }
        arguments += L' ';
        // Batch arguments only get plain quotes, since the check above has already refused quotes,
        // %, ! and line breaks.
        arguments += batch ? L"\"" + wide + L"\"" : quote_argument(wide);
    }
    if (!batch) return CommandLine{path, L"\"" + path + L"\"" + arguments};
    // /d: no AutoRun commands; /s /c: the rest, without its outer quotes, is the command.
    std::wstring interpreter = command_interpreter();
    // For example, x.cmd with the argument y gives `"...\cmd.exe" /d /s /c ""x.cmd" "y""`.
    return CommandLine{interpreter, L"\"" + interpreter + L"\" /d /s /c \"\"" + path + L"\"" + arguments + L"\""};
}

} // namespace tq::windows
