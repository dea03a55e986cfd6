/*
 * Runs PING.EXE from the system directory for one echo with a 1000 ms wait, with all its standard
 * handles on the NUL device, and reports whether it exited with code 0. A host that is not valid
 * UTF-8, or a system directory that cannot be read, gives false without starting anything.
 */
#include "service/ping.h"

#include <string>
#include <vector>

#include <windows.h>

namespace nodeward {

namespace {

std::wstring to_wide(const std::string& text) {
    // The first call only measures the UTF-16 length; invalid UTF-8 makes it 0, and the empty
    // result then stops run_ping_utility.
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
    return wide;
}

// The full path of the system's ping, so that no ping.exe in the current or the program's
// folder is picked up instead.
std::wstring system_ping_path() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // A length of MAX_PATH or more is the size that would have been needed, so the path did not
    // fit.
    if (length == 0 || length >= MAX_PATH) return {};
    return std::wstring(folder, length) + L"\\PING.EXE";
}

}  // namespace

bool run_ping_utility(const std::string& host) {
    const std::wstring wide_host = to_wide(host);
    const std::wstring program = system_ping_path();
    if (wide_host.empty() || program.empty()) return false;

    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    // The handle must be inheritable, and CreateProcessW below passes TRUE for inheritance, for
    // the child to get it as its standard handles.
    inheritable.bInheritHandle = TRUE;
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) return false;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_device;
    startup.hStdOutput = null_device;
    startup.hStdError = null_device;

    // The host holds no blanks (checked by the caller), so it stays one argument.
    std::wstring command = L"\"" + program + L"\" -n 1 -w 1000 " + wide_host;
    // CreateProcessW may modify the command line, so it gets a writable, terminated copy.
    std::vector<wchar_t> command_line(command.begin(), command.end());
    command_line.push_back(L'\0');

    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                                        TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                                        &process);
    // The child holds its own copy by now, so the parent's can be closed.
    CloseHandle(null_device);
    if (!started) return false;

    DWORD exit_code = 1;
    const bool ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process.hProcess, &exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return ended && exit_code == 0;
}

}  // namespace nodeward
