// quillpost-printer-app: BLE receipt and label printers as IPP Everywhere
// printers, on PAPPL. Its command line is PAPPL's (server, devices,
// drivers, add, printers, submit, jobs, cancel, status, shutdown).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pappl/pappl.h>

#include "printer_app/advertising.h"
#include "printer_app/ble_device.h"
#include "printer_app/drivers.h"
#include "printer_app/job_recovery.h"
#include "printer_app/jpeg_filter.h"
#include "printer_app/pam_auth.h"
#include "printer_app/paper_supply.h"
#include "printer_app/png_filter.h"
#include "printer_app/saved_media.h"
#include "printer_app/system_limits.h"
#include "printer_app/web_guard.h"

namespace {

constexpr const char* kName = "quillpost-printer-app";
constexpr const char* kFooter = "quillpost: Bluetooth LE receipt and label printers.";

pappl_loglevel_t logLevel(const char* value) {
    const std::string_view v = value != nullptr ? value : "";
    if (v == "fatal") return PAPPL_LOGLEVEL_FATAL;
    if (v == "error") return PAPPL_LOGLEVEL_ERROR;
    if (v == "info") return PAPPL_LOGLEVEL_INFO;
    if (v == "debug") return PAPPL_LOGLEVEL_DEBUG;
    return PAPPL_LOGLEVEL_WARN;
}

// Where jobs are spooled unless -o spool-directory= says: as PAPPL's own
// default does, under the state directory for root, ~/.config otherwise.
std::string defaultSpoolDirectory() {
    if (getuid() == 0) return std::string("/var/spool/") + kName;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        const std::string config = std::string(home) + "/.config";
        ::mkdir(config.c_str(), 0700);
        return config + "/" + kName + ".d";
    }
    return std::string(papplGetTempDir()) + "/" + kName + std::to_string(getuid()) + ".d";
}

// Raw jobs sent without a format (application/octet-stream), by their first
// bytes: ESC @ starts an ESC/POS job, SIZE a TSPL one.
const char* detectFormat(const unsigned char* header, std::size_t size, void*) {
    const std::string_view start(reinterpret_cast<const char*>(header), size);
    if (start.starts_with("\x1b@")) return "application/vnd.escpos";
    if (start.starts_with("SIZE ")) return "application/vnd.tspl";
    return nullptr;
}

// The drivers, for makeSystem: a printer in the saved state is made with its
// driver as the state is loaded, so they are set before that.
std::vector<pappl_pr_driver_t> gDrivers;
// Where the state is saved; it must outlive the system.
std::string gStateFile;

// The first directory of a systemd *_DIRECTORY variable (a colon-separated
// list), or empty when not run by systemd with that setting.
std::string systemdDirectory(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return {};
    const std::string_view list(value);
    return std::string(list.substr(0, list.find(':')));
}

// A listen-hostname that reaches this machine only. Anything else, "*"
// above all, shares the printers with the network.
bool isLoopback(std::string_view host) {
    if (host.ends_with(".")) host.remove_suffix(1);
    return host == "localhost" || host.starts_with("127.") || host == "::1" || host == "[::1]" ||
           host.starts_with("/");
}

bool groupExists(const char* name) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    return ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

bool saveState(pappl_system_t* system, void* file) {
    return papplSystemSaveState(system, static_cast<const char*>(file));
}

// Each printer as PAPPL makes it, created or loaded from the state.
void printerCreated(pappl_printer_t* printer, void*) {
    quill::printer_app::guardPrinterPages(printer);
    quill::printer_app::limitNewPrinter(printer);
    quill::printer_app::showPaperUnknown(printer);
    quill::printer_app::advertiseNewPrinter(printer);
}

// The admin group when authentication is on: CUPS's on Debian, unless told.
constexpr const char* kDefaultAdminGroup = "lpadmin";

pappl_system_t* makeSystem(int numOptions, cups_option_t* options, void*) {
    auto option = [&](const char* name) { return cupsGetOption(name, numOptions, options); };
    int port = 0;
    if (const char* value = option("server-port")) {
        char* end = nullptr;
        const long parsed = std::strtol(value, &end, 10);
        if (parsed < 0 || parsed > 65535 || end == value || *end != '\0') {
            std::fprintf(stderr, "%s: Bad 'server-port' value.\n", kName);
            return nullptr;
        }
        port = static_cast<int>(parsed);
    }
    const bool privateServer = option("private-server") != nullptr;
    const char* listen = option("listen-hostname");
    const char* authService = option("auth-service");
    // Shared without authentication, anyone on the network could add and
    // delete printers and cancel anyone's jobs: refused, not assumed.
    if (!privateServer && listen != nullptr && !isLoopback(listen) && authService == nullptr) {
        std::fprintf(stderr,
                     "%s: listening on '%s' shares the printers: give -o auth-service=%s (a PAM service) "
                     "and -o admin-group=GROUP (default %s) with it.\n",
                     kName, listen, kName, kDefaultAdminGroup);
        return nullptr;
    }
    const char* adminGroup = option("admin-group");
    if (adminGroup == nullptr && authService != nullptr) adminGroup = kDefaultAdminGroup;
    // PAPPL takes an admin group it cannot find for no group at all: any
    // user who authenticates would be an administrator.
    if (adminGroup != nullptr && std::string_view(adminGroup) != "none" && !groupExists(adminGroup)) {
        std::fprintf(stderr, "%s: no group '%s' for -o admin-group.\n", kName, adminGroup);
        return nullptr;
    }

    // Under systemd (StateDirectory=), spool and state live there.
    const std::string stateDirectory = systemdDirectory("STATE_DIRECTORY");
    const char* spool = option("spool-directory");
    const std::string spoolDirectory = spool != nullptr                ? spool
                                       : !stateDirectory.empty() ? stateDirectory + "/spool"
                                                                 : defaultSpoolDirectory();

    // PAPPL moves its log file aside at 1 MiB by renaming it; where that
    // fails (a directory the server may not write), 1.3 logs the failure
    // while it holds its log lock and every thread that logs stops for good:
    // the whole server hangs. Refused at the start instead.
    if (const char* logFile = option("log-file");
        logFile != nullptr && std::string_view(logFile) != "-" && std::string_view(logFile) != "syslog") {
        const std::string_view path(logFile);
        const auto slash = path.rfind('/');
        const std::string directory = slash == std::string_view::npos ? "."
                                      : slash == 0                   ? "/"
                                                                     : std::string(path.substr(0, slash));
        if (::access(directory.c_str(), W_OK | X_OK) != 0) {
            std::fprintf(stderr,
                         "%s: the log file's directory '%s' must be writable by the server, which renames a full "
                         "log to '%s.O'; log to - or syslog instead.\n",
                         kName, directory.c_str(), logFile);
            return nullptr;
        }
    }

    pappl_system_t* system =
        papplSystemCreate(PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE, kName, port, "_print,_universal",
                          spoolDirectory.c_str(), option("log-file"), logLevel(option("log-level")), authService,
                          false);
    if (system == nullptr) return nullptr;
    // With or without authentication: the callback also ends stalled requests.
    quill::printer_app::useAuthorization(system);
    if (authService != nullptr) quill::printer_app::guardSystemPages(system);
    if (const char* host = option("server-hostname")) papplSystemSetHostName(system, host);
    // The local machine only, unless told where to listen
    // (-o listen-hostname=...); the mainloop adds its own domain socket.
    if (!privateServer) papplSystemAddListeners(system, listen != nullptr ? listen : "localhost");
    // Clients look for a server that is not their own user's at
    // /run/<name>.sock, which a service user cannot make: the unit links it
    // to this socket in the service's RuntimeDirectory=.
    if (const std::string runtime = systemdDirectory("RUNTIME_DIRECTORY"); !runtime.empty() && !privateServer)
        papplSystemAddListeners(system, (runtime + "/" + kName + ".sock").c_str());
    papplSystemSetMIMECallback(system, detectFormat, nullptr);
    // PNG through our filter, chosen before PAPPL's (which spins on a damaged file).
    quill::printer_app::addPngFilter(system);
    quill::printer_app::addJpegFilter(system);  // a damaged JPEG aborts, not printed grey

    // Set here, not by the mainloop (it sets drivers only where none are),
    // for the creation callback.
    papplSystemSetPrinterDrivers(system, static_cast<int>(gDrivers.size()), gDrivers.data(), nullptr, printerCreated,
                                 quill::printer_app::driverCallback, nullptr);
    // Printers and their defaults survive a restart: with -o state-file=,
    // or under systemd in the state directory, or else in the file the
    // mainloop would pick, loaded and saved here. Jobs a stopped server
    // left processing are aborted as it is loaded.
    const char* stateFile = option("state-file");
    gStateFile = stateFile != nullptr                          ? stateFile
                 : (!stateDirectory.empty() && !privateServer) ? stateDirectory + "/" + kName + ".state"
                                                               : quill::printer_app::mainloopStateFile();
    quill::printer_app::loadStateRecovering(system, gStateFile, spoolDirectory);
    quill::printer_app::renameSavedMedia(system);
    papplSystemSetSaveCallback(system, saveState, gStateFile.data());
    // After the state, whose saved limits would undo them.
    quill::printer_app::limitSystem(system);
    // After the state, which keeps the group of the run before.
    if (adminGroup != nullptr) papplSystemSetAdminGroup(system, adminGroup);
    return system;
}

}  // namespace

int main(int argc, char** argv) {
    quill::printer_app::addBleDeviceScheme();
    gDrivers = quill::printer_app::papplDriverList();
    // A footer is needed: PAPPL 1.3.1's web pages look up a missing one and crash.
    return papplMainloop(argc, argv, QUILL_VERSION, kFooter, static_cast<int>(gDrivers.size()), gDrivers.data(), nullptr,
                         quill::printer_app::driverCallback, nullptr, nullptr, makeSystem, nullptr, nullptr);
}
