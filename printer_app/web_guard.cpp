/*
 * Puts its own handlers in front of PAPPL's system and printer home pages, and picks the group an
 * IPP request needs. The two guard functions register the handlers only when the system has an
 * authentication service. Each handler first has a POST authorized, then passes administrators on
 * to PAPPL's own page and shows others a reduced one built from putStatus. requiredGroup stands
 * apart from the pages: it keeps the group it is given except for three printer operations, which
 * it moves to the admin group.
 */
#include "printer_app/web_guard.h"

#include <array>
#include <cstdio>
#include <cstring>

#include <grp.h>

// PAPPL 1.3.1's own page handlers and printer-state-reasons keywords:
// exported by libpappl.so.1, not declared in its headers.
extern "C" {
void _papplPrinterWebHome(pappl_client_t* client, pappl_printer_t* printer);
void _papplSystemWebHome(pappl_client_t* client, pappl_system_t* system);
const char* _papplPrinterReasonString(pappl_preason_t value);
}

namespace quill::printer_app {
namespace {

const char* loc(pappl_client_t* client, const char* text) { return papplClientGetLocString(client, text); }

// A keyword as PAPPL's pages show it: its localization, or itself.
const char* localizedKeyword(pappl_client_t* client, const char* attribute, const char* keyword, char* key,
                             std::size_t keySize) {
    // For "printer-state" and "3" this looks up "printer-state.3". A lookup that finds nothing
    // returns the pointer it was given, so comparing pointers is enough to tell a miss. The result
    // never points into `key`, so a caller can use the same buffer for the next keyword.
    std::snprintf(key, keySize, "%s.%s", attribute, keyword);
    const char* text = loc(client, key);
    return text != key ? text : keyword;
}

// A printer's state, its jobs' count and the reasons it gives, as on
// PAPPL's pages: nothing about the jobs themselves.
void putStatus(pappl_client_t* client, pappl_printer_t* printer, bool linked) {
    char home[256];
    char icon[256];
    papplPrinterGetPath(printer, "", home, sizeof home);
    papplPrinterGetPath(printer, "icon-md.png", icon, sizeof icon);
    // Linked titles are for the system page's list, the plain heading for the printer's own page.
    // papplClientHTMLPrintf escapes what %s inserts, such as the printer's name, while the format
    // itself goes out as HTML.
    if (linked)
        papplClientHTMLPrintf(client, "          <h2 class=\"title\"><a href=\"%s\">%s</a></h2>\n", home,
                              papplPrinterGetName(printer));
    else
        papplClientHTMLPrintf(client, "          <h1 class=\"title\">%s</h1>\n", loc(client, "Status"));

    const ipp_pstate_t state = papplPrinterGetState(printer);
    char number[16];
    char key[256];
    // The localization keys name a state by its number, not its keyword, so the enum value is
    // written out as text first.
    std::snprintf(number, sizeof number, "%d", static_cast<int>(state));
    const int active = papplPrinterGetNumberOfActiveJobs(printer);
    char jobs[256];
    // Singular and plural are separate formats, chosen before the lookup so that each can have its
    // own translation: "1 job", but "0 jobs".
    papplLocFormatString(papplClientGetLoc(client), jobs, sizeof jobs, active == 1 ? "%d job" : "%d jobs", active);
    papplClientHTMLPrintf(client, "          <p><img class=\"%s\" src=\"%s\">%s, %s", ippEnumString("printer-state", state),
                          icon, localizedKeyword(client, "printer-state", number, key, sizeof key), jobs);
    if (papplSystemGetDefaultPrinterID(papplPrinterGetSystem(printer)) == papplPrinterGetID(printer))
        papplClientHTMLPrintf(client, ", %s", loc(client, "default printer"));
    if (papplPrinterIsHoldingNewJobs(printer)) papplClientHTMLPrintf(client, ", %s", loc(client, "holding new jobs"));
    if (!papplPrinterIsAcceptingJobs(printer)) papplClientHTMLPuts(client, ", not accepting jobs");
    const pappl_preason_t reasons = papplPrinterGetReasons(printer);
    // Each reason is one bit, so the walk shifts from the first to the last one shown; with no bit
    // set nothing is added to the line.
    for (unsigned bit = PAPPL_PREASON_OTHER; bit <= PAPPL_PREASON_TONER_LOW; bit <<= 1) {
        if ((reasons & bit) == 0) continue;
        const char* keyword = _papplPrinterReasonString(static_cast<pappl_preason_t>(bit));
        if (keyword != nullptr)
            papplClientHTMLPrintf(client, ", %s",
                                  localizedKeyword(client, "printer-state-reasons", keyword, key, sizeof key));
    }
    papplClientHTMLPuts(client, ".</p>\n");
}

// Only asks: it sends the client nothing, so a caller can still answer with the reduced page.
// HTTP_STATUS_CONTINUE is PAPPL's value for an authorized client.
bool loggedIn(pappl_client_t* client) { return papplClientIsAuthorized(client) == HTTP_STATUS_CONTINUE; }

// A form sent to the page: PAPPL's pages check its session token, not who
// sends it. An administrator, or 401/403 and the connection ends, its form
// unread.
bool formAllowed(pappl_client_t* client) {
    // A GET passes without a login, since the handlers decide afterwards what it may see. For a
    // refused POST papplClientHTMLAuthorize has already answered, so the handlers return false
    // without writing anything more.
    return papplClientGetMethod(client) != HTTP_STATE_POST || papplClientHTMLAuthorize(client);
}

bool printerHome(pappl_client_t* client, void* data) {
    auto* printer = static_cast<pappl_printer_t*>(data);
    if (!formAllowed(client)) return false;
    // A POST that gets here has passed formAllowed, so only a GET still depends on loggedIn.
    if (papplClientGetMethod(client) == HTTP_STATE_POST || loggedIn(client)) {
        _papplPrinterWebHome(client, printer);
        return true;
    }
    // The page reloads every 10 seconds while the printer is processing; 0 means no reload.
    papplClientHTMLPrinterHeader(client, printer, nullptr,
                                 papplPrinterGetState(printer) == IPP_PSTATE_PROCESSING ? 10 : 0, nullptr, nullptr);
    papplClientHTMLPuts(client,
                        "      <div class=\"row\">\n"
                        "        <div class=\"col-12\">\n");
    putStatus(client, printer, false);
    char jobs[256];
    // The login link is simply the jobs page, which asks for the login itself.
    papplPrinterGetPath(printer, "jobs", jobs, sizeof jobs);
    papplClientHTMLPrintf(client,
                          "          <h1 class=\"title\">%s</h1>\n"
                          "          <p>The jobs and what changes the printer are shown to an administrator: "
                          "<a class=\"btn\" href=\"%s\">Log in</a></p>\n",
                          loc(client, "Jobs"), jobs);
    papplClientHTMLPrinterFooter(client);
    return true;
}

bool systemHome(pappl_client_t* client, void* data) {
    auto* system = static_cast<pappl_system_t*>(data);
    if (!formAllowed(client)) return false;
    if (papplClientGetMethod(client) == HTTP_STATE_POST) {
        // PAPPL's page has no form, and answers a request whose form is
        // left unread with a broken chunked body.
        cups_option_t* form = nullptr;
        const int count = papplClientGetForm(client, &form);
        cupsFreeOptions(count, form);
    }
    if (papplClientGetMethod(client) == HTTP_STATE_POST || loggedIn(client)) {
        _papplSystemWebHome(client, system);
        return true;
    }
    // papplClientHTMLHeader writes markup only, so the response has to be started first.
    // printerHome has no such step because papplClientHTMLPrinterHeader starts it.
    if (!papplClientRespond(client, HTTP_STATUS_OK, nullptr, "text/html", 0, 0)) return false;
    papplClientHTMLHeader(client, nullptr, 0);
    papplClientHTMLPrintf(client,
                          "    <div class=\"content\">\n"
                          "      <div class=\"row\">\n"
                          "        <div class=\"col-12\">\n"
                          "          <h1 class=\"title\">%s</h1>\n",
                          loc(client, "Printers"));
    // PAPPL takes a plain function pointer here, so the lambda captures nothing and gets the
    // client through the context argument.
    papplSystemIteratePrinters(
        system,
        [](pappl_printer_t* printer, void* each) { putStatus(static_cast<pappl_client_t*>(each), printer, true); },
        client);
    papplClientHTMLPuts(client,
                        "          <p>The jobs and what changes the printers are shown to an administrator: "
                        "<a class=\"btn\" href=\"/config\">Log in</a></p>\n"
                        "        </div>\n"
                        "      </div>\n"
                        "    </div>\n");
    papplClientHTMLFooter(client);
    return true;
}

// Read when the guards run, so the authentication service must be set before them; otherwise they
// leave PAPPL's pages in place.
bool shared(pappl_system_t* system) { return papplSystemGetAuthService(system) != nullptr; }

}  // namespace

void guardSystemPages(pappl_system_t* system) {
    if (shared(system)) papplSystemAddResourceCallback(system, "/", "text/html", systemHome, system);
}

void guardPrinterPages(pappl_printer_t* printer) {
    pappl_system_t* system = papplPrinterGetSystem(printer);
    char home[256];
    if (!shared(system) || papplPrinterGetPath(printer, "", home, sizeof home) == nullptr) return;
    // The first resource at a path stays, so one already registered here is removed before the
    // add; otherwise its handler and data pointer would go on answering for this path.
    papplSystemRemoveResource(system, home);
    papplSystemAddResourceCallback(system, home, "text/html", printerHome, printer);
}

std::optional<RequiredGroup> requiredGroup(pappl_client_t* client, const char* asked, gid_t askedId) noexcept {
    RequiredGroup required;
    required.id = askedId;
    if (asked != nullptr) std::snprintf(required.name, sizeof required.name, "%s", asked);
    // Only an IPP request has one; a page's stays from none before it.
    if (papplClientGetRequest(client) == nullptr) return required;
    // These three operations go on to the admin group; any other keeps the group that was asked
    // for.
    switch (papplClientGetOperation(client)) {
        case IPP_OP_DISABLE_PRINTER:
        case IPP_OP_ENABLE_PRINTER:
        case IPP_OP_CANCEL_CURRENT_JOB:
            break;
        default:
            return required;
    }
    // Drops the asked group's name and id together, so a return below with no admin group leaves
    // id at -1 and not at the print group's.
    required = RequiredGroup{};
    // As papplSystemSetAdminGroup takes it: "none", or no group, is any user.
    if (papplSystemGetAdminGroup(papplClientGetSystem(client), required.name, sizeof required.name) == nullptr ||
        std::strcmp(required.name, "none") == 0) {
        required.name[0] = '\0';
        return required;
    }
    std::array<char, 16384> buffer{};
    group entry{};
    group* found = nullptr;
    // The lookup returns 0 with a null `found` when no such group exists, and an error number when
    // it fails, for instance when the entry does not fit the buffer. Both give nullopt; falling
    // back to askedId would let the weaker group through. The entry's strings live in `buffer`, so
    // only the numeric id is kept.
    if (::getgrnam_r(required.name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    required.id = found->gr_gid;
    return required;
}

}  // namespace quill::printer_app
