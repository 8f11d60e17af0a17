#pragma once

// Jobs a stopped server left behind. PAPPL 1.3.1 saves its jobs in the state
// file; one saved while processing comes back "processing", which no
// printer then runs or ends, and its spool files stay. Before the state is
// loaded, such jobs are rewritten as aborted and the spool directory is
// swept of PAPPL's job files (p<printer>j<job>-<name>.<ext>) that no job
// coming back uses.

#include <string>
#include <vector>

#include <pappl/pappl.h>

namespace quill::printer_app {

struct InterruptedJob {
    int printerId = 0;
    int jobId = 0;
    bool operator==(const InterruptedJob&) const = default;
};

struct Recovery {
    std::vector<InterruptedJob> aborted;  // saved as processing, now aborted
    std::vector<std::string> removed;     // spool files removed
    std::string error;                    // why nothing was done, if so
};

// The message an interrupted job is left with.
inline constexpr const char* kInterruptedMessage = "The server stopped while this job was printing.";

// Rewrites `stateFile` (when there is one) and sweeps `spoolDirectory`.
// Files other than PAPPL's job files are never touched, nor anything when
// the state file cannot be read.
Recovery recoverInterruptedJobs(const std::string& stateFile, const std::string& spoolDirectory) noexcept;

// After papplSystemLoadState: the aborted jobs get their message.
void markInterruptedJobs(pappl_system_t* system, const std::vector<InterruptedJob>& jobs);

// recoverInterruptedJobs, papplSystemLoadState, markInterruptedJobs, and
// what was done in the log.
void loadStateRecovering(pappl_system_t* system, const std::string& stateFile, const std::string& spoolDirectory);

// The state file papplMainloop 1.3.1 picks when the system has no save
// callback, by its rules (SNAP_COMMON, root, XDG_CONFIG_HOME, HOME, the
// temporary directory), for this program's name as it was run.
std::string mainloopStateFile();

}  // namespace quill::printer_app
