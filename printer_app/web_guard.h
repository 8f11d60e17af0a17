// The web pages of a shared server (authentication on). PAPPL 1.3.1's
// printer page acts on its forms (pause, resume, hold new jobs, set as
// default) without asking who sends them, and like the system page it
// prints the forms' session token and, for the printer, every job's owner
// to anyone who reaches the port. Here those two pages act only for an
// administrator and show a client that has not logged in as one the
// printers' state alone: no forms, no jobs. PAPPL's other pages ask for the
// admin group first. Without authentication nothing changes.
#pragma once

#include <optional>

#include <sys/types.h>

#include <pappl/pappl.h>

namespace quill::printer_app {

// Takes over the system's home page. Before papplSystemRun, which adds
// PAPPL's own: the first resource at a path stays.
void guardSystemPages(pappl_system_t* system);

// Takes over the printer's home page, on a shared server. From the
// printer-creation callback, which PAPPL calls before it adds the printer's
// pages (as it creates or loads the printer); PAPPL removes them with the
// printer.
void guardPrinterPages(pappl_printer_t* printer);

struct RequiredGroup {
    char name[256] = "";                // empty: none
    gid_t id = static_cast<gid_t>(-1);  // -1: any user who authenticates
};

// The group the authenticated user of `client`'s request must be in, given
// the one PAPPL asks for (`group`, `groupId`). PAPPL 1.3.1 checks
// Disable-Printer, Enable-Printer and Cancel-Current-Job (whoever's job it
// is) against the print group, any user who logs in here, though each
// changes a printer for everyone: those need the admin group, as pausing
// does. Nothing when the admin group cannot be found: refuse.
std::optional<RequiredGroup> requiredGroup(pappl_client_t* client, const char* group, gid_t groupId) noexcept;

}  // namespace quill::printer_app
