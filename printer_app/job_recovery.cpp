/*
 * Cleans up after a server that stopped while printing, before PAPPL reads its state file. Jobs
 * saved as processing are rewritten as aborted, then spool files that no remaining job needs are
 * deleted. The state file is read first because it decides which files stay, and a failure to read
 * or rewrite it ends the work before the sweep. Once PAPPL has loaded the state, the aborted jobs
 * exist as objects and can be given their message. The ids of printer and job together carry a job
 * from the first half to the second.
 */
#include "printer_app/job_recovery.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::printer_app {

namespace {

// Owns the list that cupsParseOptions allocates; a copy would free it twice, so copying is
// deleted.
struct Options {
    int count = 0;
    cups_option_t* list = nullptr;
    explicit Options(const std::string& value) { count = cupsParseOptions(value.c_str(), 0, &list); }
    ~Options() { cupsFreeOptions(count, list); }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    const char* get(const char* name) const { return cupsGetOption(name, count, list); }
    // Gives 0 for a name that is missing or whose value does not start with a number.
    long number(const char* name) const {
        const char* v = get(name);
        return v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    }
};

// A job line as PAPPL writes it: name="value", with \ and " escaped.
void addOption(std::string& line, const char* name, std::string_view value) {
    line += ' ';
    line += name;
    line += "=\"";
    for (char c : value) {
        if (c == '\\' || c == '"') line += '\\';
        line += c;
    }
    line += '"';
}

// The same job, aborted by the system, without its document.
std::string abortedLine(const Options& job) {
    // The four attributes skipped here are either written anew below or, for the filename,
    // dropped. The rest keep their order and are escaped again, since parsing removed the escapes.
    std::string line = "Job";
    for (int i = 0; i < job.count; ++i) {
        const std::string_view name = job.list[i].name;
        if (name == "filename" || name == "state" || name == "state_reasons" || name == "completed") continue;
        addOption(line, job.list[i].name, job.list[i].value);
    }
    addOption(line, "state", std::to_string(static_cast<int>(IPP_JSTATE_ABORTED)));
    // Reasons are bits, so those the job already had are kept beside the new one.
    addOption(line, "state_reasons", std::to_string(job.number("state_reasons") | PAPPL_JREASON_ABORTED_BY_SYSTEM));
    addOption(line, "completed", std::to_string(static_cast<long>(std::time(nullptr))));
    return line;
}

// PAPPL's job file names (papplJobOpenFile): p<printer id, 5 digits or
// more>j<job id, 9 or more>-<name>.<ext>.
bool jobFileIds(std::string_view name, int& printer, int& job) {
    // Reads digits from `at` and leaves `end` on the first character after them. Ten digits are
    // refused, so the largest value is 999999999, which fits an int. For "p00002j000000017-a.pdf"
    // the first call gives 2 and stops at the j, the second gives 17 and stops at the dash.
    auto number = [&](std::size_t at, std::size_t least, int& out, std::size_t& end) {
        long value = 0;
        for (end = at; end < name.size() && end - at < 10 && name[end] >= '0' && name[end] <= '9'; ++end)
            value = value * 10 + (name[end] - '0');
        out = static_cast<int>(value);
        return end - at >= least && end - at < 10;
    };
    std::size_t end = 0;
    return name.starts_with('p') && number(1, 5, printer, end) && end < name.size() && name[end] == 'j' &&
           number(end + 1, 9, job, end) && end < name.size() && name[end] == '-';
}

// Held while this server runs: a second server started on the same spool
// directory must not sweep the files of the first one's jobs.
int gSpoolLock = -1;

Recovery recover(const std::string& stateFile, const std::string& spoolDirectory) {
    Recovery result;
    // A lock left from an earlier call is let go first: flock treats a newly opened descriptor as
    // another holder, so this process would otherwise block itself.
    if (gSpoolLock >= 0) ::close(gSpoolLock);
    gSpoolLock = -1;
    if (!spoolDirectory.empty()) {
        ::mkdir(spoolDirectory.c_str(), 0777);  // as PAPPL makes it
        const int fd = ::open(spoolDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // LOCK_NB makes a taken lock fail at once instead of stalling the start. Returning here
        // leaves both the state file and the spool files untouched.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            result.error = "another server uses the spool directory " + spoolDirectory;
            return result;
        }
        gSpoolLock = fd;
    }

    // The jobs that come back and the files they use.
    std::set<std::pair<int, int>> restored;
    std::set<std::string> documents;
    std::vector<std::string> lines;
    bool rewritten = false;
    std::ifstream in(stateFile);
    // A state file that does not exist is no error: the loop below reads nothing, and the sweep
    // goes on with no jobs to protect.
    if (!in.is_open() && errno != ENOENT) {
        result.error = "cannot read " + stateFile + ": " + std::strerror(errno);
        return result;
    }
    int printer = 0;
    for (std::string line; std::getline(in, line);) {
        // Job lines carry no printer id, so each belongs to the last printer line before it: after
        // <Printer id="2" ...>, a job with id 17 is kept as {2, 17}.
        if (line.starts_with("<Printer ")) {
            std::string value = line.substr(9);
            if (value.ends_with(">")) value.pop_back();
            printer = static_cast<int>(Options(value).number("id"));
        } else if (line.starts_with("Job ")) {
            const Options job(line.substr(4));
            const int id = static_cast<int>(job.number("id"));
            const long state = job.number("state");
            // This job's filename is not put in `documents`, so the sweep below can delete its
            // document.
            if (state == IPP_JSTATE_PROCESSING) {
                line = abortedLine(job);
                rewritten = true;
                result.aborted.push_back({printer, id});
            } else {
                // A waiting job protects its files by their ids, whatever their names; a filename
                // in the state file protects that one path, for finished jobs too.
                if (state == IPP_JSTATE_PENDING || state == IPP_JSTATE_HELD) restored.insert({printer, id});
                if (const char* file = job.get("filename")) documents.insert(file);
            }
        }
        lines.push_back(std::move(line));
    }
    in.close();

    // The new text goes to a file beside the old one, and rename swaps it in as one step, so the
    // state file is never seen half written.
    if (rewritten) {
        struct stat st{};
        const mode_t mode = ::stat(stateFile.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
        const std::string temporary = stateFile + ".new";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        bool written = fd >= 0;
        for (std::size_t done = 0; written && done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A write that takes nothing counts as a failure, or the loop would not end.
            written = n > 0;
            if (written) done += static_cast<std::size_t>(n);
        }
        // close comes first in the condition so that it runs after a failed write too; its own
        // failure also counts.
        if (fd >= 0) written = ::close(fd) == 0 && written;
        if (!written || ::rename(temporary.c_str(), stateFile.c_str()) != 0) {
            ::unlink(temporary.c_str());
            // The old state file still stands and still names these jobs' documents, so no job is
            // reported as aborted and the sweep is skipped.
            result.aborted.clear();
            result.error = "cannot rewrite " + stateFile + ": " + std::strerror(errno);
            return result;
        }
    }

    DIR* dir = spoolDirectory.empty() ? nullptr : ::opendir(spoolDirectory.c_str());
    if (dir == nullptr) return result;
    while (const dirent* entry = ::readdir(dir)) {
        int p = 0, j = 0;
        const std::string name = entry->d_name;
        if (!jobFileIds(name, p, j) || restored.contains({p, j})) continue;
        const std::string path = spoolDirectory + "/" + name;
        // Compared as text: the state file must spell the spool directory as the caller does for a
        // match.
        if (documents.contains(path)) continue;
        struct stat st{};
        // lstat does not follow links, so a symbolic link or a directory with a fitting name
        // stays.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
            result.removed.push_back(name);
    }
    ::closedir(dir);
    return result;
}

// `data` is the pair that markPrinter builds: the printer's id and the list of interrupted jobs.
void markJob(pappl_job_t* job, void* data) {
    auto* wanted = static_cast<std::pair<int, const std::vector<InterruptedJob>*>*>(data);
    const InterruptedJob key{wanted->first, papplJobGetID(job)};
    if (std::find(wanted->second->begin(), wanted->second->end(), key) != wanted->second->end())
        papplJobSetMessage(job, "%s", kInterruptedMessage);
}

void markPrinter(pappl_printer_t* printer, void* data) {
    // Lives on this stack frame, which is enough because the iteration ends before the function
    // returns.
    std::pair<int, const std::vector<InterruptedJob>*> wanted{papplPrinterGetID(printer),
                                                              static_cast<const std::vector<InterruptedJob>*>(data)};
    // The rewritten jobs are loaded as aborted, so they are found among the completed ones.
    // Iteration starts at job 1, and 0 sets no limit.
    papplPrinterIterateCompletedJobs(printer, markJob, &wanted, 1, 0);
}

}  // namespace

// Whatever is thrown becomes an error text, so the caller can go on and load the state.
Recovery recoverInterruptedJobs(const std::string& stateFile, const std::string& spoolDirectory) noexcept {
    try {
        return recover(stateFile, spoolDirectory);
    } catch (...) {
        Recovery failed;
        failed.error = "out of memory";
        return failed;
    }
}

void markInterruptedJobs(pappl_system_t* system, const std::vector<InterruptedJob>& jobs) {
    if (!jobs.empty()) papplSystemIteratePrinters(system, markPrinter, const_cast<std::vector<InterruptedJob>*>(&jobs));
}

// Recovery must come before the load, or PAPPL would read the jobs as still processing; marking
// must come after it, when the jobs exist. The load happens even when recovery failed, and the log
// lines wait until then.
void loadStateRecovering(pappl_system_t* system, const std::string& stateFile, const std::string& spoolDirectory) {
    const Recovery recovery = recoverInterruptedJobs(stateFile, spoolDirectory);
    papplSystemLoadState(system, stateFile.c_str());
    if (!recovery.error.empty())
        papplLog(system, PAPPL_LOGLEVEL_WARN, "Jobs of a stopped server not looked at: %s.", recovery.error.c_str());
    for (const InterruptedJob& job : recovery.aborted)
        papplLog(system, PAPPL_LOGLEVEL_WARN, "Job %d of printer %d aborted: the server stopped while it was printing.",
                 job.jobId, job.printerId);
    for (const std::string& name : recovery.removed)
        papplLog(system, PAPPL_LOGLEVEL_INFO, "Removed spool file '%s', which no job uses.", name.c_str());
    markInterruptedJobs(system, recovery.aborted);
}

std::string mainloopStateFile() {
    // papplMainloop's name for the program: the last part of argv[0].
    const std::string baseName = program_invocation_short_name;
    const char* snapCommon = std::getenv("SNAP_COMMON");
    const char* xdgConfig = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::string name;
    // The first branch that applies decides, even if its directory turns out unusable: later
    // branches are not tried, and the name stays empty for the fallback below.
    if (snapCommon != nullptr) {
        if (::access(snapCommon, X_OK) == 0) name = std::string(snapCommon) + "/" + baseName + ".state";
    } else if (::getuid() == 0) {
        if (::access("/var/lib", X_OK) == 0 || errno != ENOENT || ::mkdir("/var/lib", 0777) == 0)
            name = "/var/lib/" + baseName + ".state";
    } else if (xdgConfig != nullptr) {
        if (::access(xdgConfig, X_OK) == 0) name = std::string(xdgConfig) + "/" + baseName + ".state";
    } else if (home != nullptr) {
        const std::string config = std::string(home) + "/.config";
        if (::access(config.c_str(), X_OK) == 0 || errno != ENOENT || ::mkdir(config.c_str(), 0777) == 0)
            name = config + "/" + baseName + ".state";
    }
    // The user id keeps users apart in the shared temporary directory: a program "quill" run by
    // user 1000 gets "quill1000.state".
    if (name.empty()) name = std::string(papplGetTempDir()) + "/" + baseName + std::to_string(::getuid()) + ".state";
    return name;
}

}  // namespace quill::printer_app
