// quillpost-printer-app: BLE receipt and label printers as IPP Everywhere
// printers, on PAPPL. Its command line is PAPPL's (server, devices,
// drivers, add, printers, submit, jobs, cancel, status, shutdown).

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <pappl/pappl.h>

#include "printer_app/ble_device.h"
#include "printer_app/drivers.h"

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
    const char* spool = option("spool-directory");
    const std::string spoolDirectory = spool != nullptr ? spool : defaultSpoolDirectory();

    pappl_system_t* system =
        papplSystemCreate(PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE, kName, port, "_print,_universal",
                          spoolDirectory.c_str(), option("log-file"), logLevel(option("log-level")),
                          option("auth-service"), false);
    if (system == nullptr) return nullptr;
    if (const char* group = option("admin-group")) papplSystemSetAdminGroup(system, group);
    if (const char* host = option("server-hostname")) papplSystemSetHostName(system, host);
    // The local machine only, unless told where to listen
    // (-o listen-hostname=...); the mainloop adds its own domain socket.
    if (option("private-server") == nullptr) {
        const char* listen = option("listen-hostname");
        papplSystemAddListeners(system, listen != nullptr ? listen : "localhost");
    }
    papplSystemSetMIMECallback(system, detectFormat, nullptr);
    return system;
}

}  // namespace

int main(int argc, char** argv) {
    quill::printer_app::addBleDeviceScheme();
    std::vector<pappl_pr_driver_t> drivers = quill::printer_app::papplDriverList();
    // A footer is needed: PAPPL 1.3.1's web pages look up a missing one and crash.
    return papplMainloop(argc, argv, QUILL_VERSION, kFooter, static_cast<int>(drivers.size()), drivers.data(), nullptr,
                         quill::printer_app::driverCallback, nullptr, nullptr, makeSystem, nullptr, nullptr);
}
