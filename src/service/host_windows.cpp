// Windows: the service control manager runs the service, its stop request signals the stop
// event, the start entry goes to the event log, and install/remove register the service.
#include "service/host.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nodeward::host {

namespace {

// The registered callbacks reach the running service only through these globals: run_service sets
// running_service_main before dispatching, service_entry sets running_stop_event for
// control_handler, and run_console creates console_interrupt for console_handler.
SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS service_status{};
StopEvent* running_stop_event = nullptr;
const std::function<void(StopEvent&)>* running_service_main = nullptr;
HANDLE console_interrupt = nullptr;

// Fills the whole status on every report. Stop is accepted only while running, and a stop-pending
// report gives the manager a 10000 ms wait hint. Before a handle is registered, the call only
// updates the struct.
void report_status(DWORD state) {
    service_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    service_status.dwCurrentState = state;
    service_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    service_status.dwWin32ExitCode = NO_ERROR;
    service_status.dwWaitHint = state == SERVICE_STOP_PENDING ? 10000 : 0;
    if (status_handle != nullptr) ::SetServiceStatus(status_handle, &service_status);
}

// Registers an event source under SERVICE_NAME for one informational entry and releases it again;
// if registration fails, the entry is skipped without an error.
void write_start_entry() {
    HANDLE source = ::RegisterEventSourceA(nullptr, SERVICE_NAME);
    if (source == nullptr) return;
    const std::string text = std::string("The ") + SERVICE_NAME + " service has started.";
    const char* strings[] = {text.c_str()};
    ::ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(source);
}

// Stop and system shutdown both report stop pending and then signal the stop event, which ends
// service_main so that service_entry can report stopped. Interrogate succeeds with nothing to do,
// and any other control is refused as not implemented.
DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        report_status(SERVICE_STOP_PENDING);
        if (running_stop_event != nullptr) running_stop_event->signal();
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

// Runs on a thread of the dispatcher. The stop event lives in this frame, and running is reported
// before service_main starts.
void WINAPI service_entry(DWORD, LPSTR*) {
    status_handle = ::RegisterServiceCtrlHandlerExA(SERVICE_NAME, control_handler, nullptr);
    if (status_handle == nullptr) return;
    StopEvent stop;
    running_stop_event = &stop;
    report_status(SERVICE_RUNNING);
    write_start_entry();
    (*running_service_main)(stop);
    // Cleared before the frame's StopEvent ends, so a control arriving after this finds null and
    // only reports stop pending.
    running_stop_event = nullptr;
    report_status(SERVICE_STOPPED);
}

// Ctrl+C, Ctrl+Break and closing the console wake the wait in run_console. Returning TRUE marks
// the event handled, while FALSE passes any other event on to the next handler.
BOOL WINAPI console_handler(DWORD control) {
    if (control == CTRL_C_EVENT || control == CTRL_BREAK_EVENT || control == CTRL_CLOSE_EVENT) {
        ::SetEvent(console_interrupt);
        return TRUE;
    }
    return FALSE;
}

std::string program_path() {
    char path[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

int install() {
    SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr) {
        std::fprintf(stderr, "Cannot open the service control manager (error %lu)\n", ::GetLastError());
        return 1;
    }
    // Quoted so that a path with spaces, such as one under C:\Program Files, stays a single
    // program name in the service command line.
    const std::string command = "\"" + program_path() + "\"";
    SC_HANDLE service = ::CreateServiceA(manager, SERVICE_NAME, DISPLAY_NAME, SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                         SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
    if (service == nullptr) {
        std::fprintf(stderr, "Cannot install the service (error %lu)\n", ::GetLastError());
        ::CloseServiceHandle(manager);
        return 1;
    }
    // The struct field is a non-const char pointer, hence the cast. A failure to set the
    // description does not fail the install.
    SERVICE_DESCRIPTIONA description{const_cast<char*>(SERVICE_DESCRIPTION)};
    ::ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description);
    ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    std::printf("Service %s installed\n", SERVICE_NAME);
    return 0;
}

int remove() {
    SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        std::fprintf(stderr, "Cannot open the service control manager (error %lu)\n", ::GetLastError());
        return 1;
    }
    SC_HANDLE service = ::OpenServiceA(manager, SERVICE_NAME, DELETE);
    const bool removed = service != nullptr && ::DeleteService(service);
    // Read right after the failing call and before any CloseServiceHandle, so it holds the
    // OpenServiceA error or, if that succeeded, the DeleteService error.
    const DWORD error = ::GetLastError();
    if (service != nullptr) ::CloseServiceHandle(service);
    ::CloseServiceHandle(manager);
    if (!removed) {
        std::fprintf(stderr, "Cannot remove the service (error %lu)\n", error);
        return 1;
    }
    std::printf("Service %s removed\n", SERVICE_NAME);
    return 0;
}

}  // namespace

// Nothing to set up on Windows; main calls this on every platform.
void prepare_process() {}

int run_service(const std::function<void(StopEvent&)>& service_main) {
    running_service_main = &service_main;
    // A writable buffer, because the table's name field is a non-const pointer; the all-null entry
    // ends the table.
    char name[] = "NODEWARD";
    SERVICE_TABLE_ENTRYA table[] = {{name, service_entry}, {nullptr, nullptr}};
    // Blocks until the service has stopped, running service_entry on another thread; it fails when
    // the process was not started by the service control manager.
    if (!::StartServiceCtrlDispatcherA(table)) {
        std::fprintf(stderr, "Cannot connect to the service control manager (error %lu)\n", ::GetLastError());
        return 1;
    }
    return 0;
}

void run_console(const std::function<void()>& on_interrupt) {
    // An auto-reset event; the loop below wakes every 5000 ms but ends only once the handler has
    // set it. on_interrupt then runs on this thread, not in the handler.
    console_interrupt = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(console_handler, TRUE);
    while (::WaitForSingleObject(console_interrupt, 5000) != WAIT_OBJECT_0) {
    }
    on_interrupt();
    std::exit(0);
}

int manage_service(const std::vector<std::string>& arguments) {
    // Only a single install or remove argument acts; anything else, extra arguments included,
    // prints the usage and returns 2.
    if (arguments.size() == 1 && arguments[0] == "install") return install();
    if (arguments.size() == 1 && arguments[0] == "remove") return remove();
    std::fprintf(stderr,
                 "Usage: nodeward-service             run as the Windows service\n"
                 "       nodeward-service console     run in this console (Ctrl+C stops)\n"
                 "       nodeward-service install     register the service\n"
                 "       nodeward-service remove      unregister it\n");
    return 2;
}

}  // namespace nodeward::host
