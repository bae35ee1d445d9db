// tq_windows_child: a child for the process tests.
//   sleep MS         sleeps, then exits 0
//   echo             copies standard input to standard output, then exits 3
//   tree FILE        starts "tq_windows_child sleep 600000" as its own child, writes that
//                    child's process id to FILE, and sleeps
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "sleep") == 0) {
        Sleep(static_cast<DWORD>(std::atol(argv[2])));
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "echo") == 0) {
        char buffer[4096];
        DWORD got = 0;
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        while (ReadFile(in, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
            DWORD written = 0;
            WriteFile(out, buffer, got, &written, nullptr);
        }
        return 3;
    }
    if (argc >= 3 && std::strcmp(argv[1], "tree") == 0) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 600000";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) return 2;
        std::ofstream(argv[2]) << process.dwProcessId << "\n";
        Sleep(600000);
        return 0;
    }
    return 1;
}
