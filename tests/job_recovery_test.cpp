// The printer application's start after a server was stopped mid-job: the
// job saved as processing is aborted in the state file, and the spool
// directory keeps only the files of the jobs that come back.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "printer_app/job_recovery.h"

namespace quill::printer_app {
namespace {

namespace fs = std::filesystem;

class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quill-recovery.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        spool = dir / "spool";
        fs::create_directory(spool);
        state = dir / "app.state";
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const fs::path& path, const std::string& text) const { std::ofstream(path) << text; }
    std::string read(const fs::path& path) const {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::vector<std::string> spoolFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(spool)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string doc(const char* name) const { return (spool / name).string(); }

    fs::path dir, spool, state;
};

// Lines as PAPPL 1.3.1 writes them (system-loadsave.c), one printer with a
// processing job (3), a pending one (4), a completed one (2) and a
// completed job whose file is kept for reprinting (1).
TEST_F(Recovery, AbortsTheProcessingJobAndKeepsWhatComesBack) {
    const std::string head = "DefaultPrinterID 1\n<Printer did=\"\" driver=\"escpos_58mm\" id=\"1\" name=\"counter\" "
                             "uri=\"quillpost://AABBCCDDEEFF\">\nNextJobId 5\n";
    const std::string kept = "Job created=\"1\" filename=\"" + doc("p00001j000000001-kept.png") +
                             "\" format=\"image/png\" id=\"1\" name=\"kept\" state=\"9\" username=\"u\"\n"
                             "Job created=\"1\" format=\"image/png\" id=\"2\" name=\"done\" state=\"9\" username=\"u\"\n";
    const std::string processing = "Job created=\"1\" filename=\"" + doc("p00001j000000003-a_b.png") +
                                   "\" format=\"image/png\" id=\"3\" name=\"a \\\"b\\\"\" processing=\"2\" "
                                   "state=\"5\" state_reasons=\"4\" username=\"u\"\n";
    const std::string pending = "Job created=\"1\" filename=\"" + doc("p00001j000000004-next.prn") +
                                "\" format=\"application/vnd.escpos\" id=\"4\" name=\"next\" state=\"3\" "
                                "username=\"u\"\n";
    write(state, head + kept + processing + pending + "</Printer>\n");
    for (const char* name : {"p00001j000000001-kept.png", "p00001j000000003-a_b.png", "p00001j000000003-a_b.ipp",
                             "p00001j000000004-next.prn", "p00001j000000004-next.ipp",
                             // a job the state never saw, and files that are not PAPPL's job files
                             "p00001j000000007-lost.pwg", "p00002j000000003-other.ipp", "notes.txt",
                             "p1j3-short.png"})
        write(spool / name, "x");

    const printer_app::Recovery got = recoverInterruptedJobs(state.string(), spool.string());

    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.aborted, (std::vector<InterruptedJob>{{1, 3}}));
    EXPECT_EQ(spoolFiles(), (std::vector<std::string>{"notes.txt", "p00001j000000001-kept.png",
                                                      "p00001j000000004-next.ipp", "p00001j000000004-next.prn",
                                                      "p1j3-short.png"}));
    EXPECT_EQ(got.removed.size(), 4U);
    // Every other line as it was; the processing job aborted by the system
    // (4 | 1), its name's quoting kept, its file gone from the line.
    const std::string now = read(state);
    EXPECT_EQ(now.substr(0, head.size() + kept.size()), head + kept);
    EXPECT_EQ(now.substr(now.size() - pending.size() - 11), pending + "</Printer>\n");
    const std::string line = now.substr(head.size() + kept.size(), now.size() - head.size() - kept.size() -
                                                                       pending.size() - 11);
    EXPECT_EQ(line.rfind("Job created=\"1\" format=\"image/png\" id=\"3\" name=\"a \\\"b\\\"\" processing=\"2\" "
                         "username=\"u\" state=\"8\" state_reasons=\"5\" completed=\"",
                         0),
              0U)
        << line;
    EXPECT_EQ(line.find("filename"), std::string::npos);

    // Once settled, a second start changes nothing.
    const printer_app::Recovery again = recoverInterruptedJobs(state.string(), spool.string());
    EXPECT_TRUE(again.aborted.empty());
    EXPECT_TRUE(again.removed.empty());
    EXPECT_EQ(read(state), now);
}

// No state file (a first start, or it was deleted): no job comes back, so
// no job file is used.
TEST_F(Recovery, WithoutAStateFileEveryJobFileGoes) {
    write(spool / "p00001j000000001-x.png", "x");
    write(spool / "keep.txt", "x");
    const printer_app::Recovery got = recoverInterruptedJobs(state.string(), spool.string());
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(spoolFiles(), (std::vector<std::string>{"keep.txt"}));
    EXPECT_FALSE(fs::exists(state));
}

// A state file that cannot be read (here a loop of links): nothing is touched.
TEST_F(Recovery, AnUnreadableStateTouchesNothing) {
    fs::create_symlink(dir / "loop", state);
    fs::create_symlink(state, dir / "loop");
    write(spool / "p00001j000000001-x.png", "x");
    const printer_app::Recovery got = recoverInterruptedJobs(state.string(), spool.string());
    EXPECT_NE(got.error, "");
    EXPECT_EQ(spoolFiles(), (std::vector<std::string>{"p00001j000000001-x.png"}));
}

// A second server started on a spool directory in use leaves the first's
// jobs alone.
TEST_F(Recovery, AnotherServersSpoolIsLeftAlone) {
    write(state, "<Printer id=\"1\">\nJob id=\"1\" state=\"5\" filename=\"" + doc("p00001j000000001-x.png") +
                     "\"\n</Printer>\n");
    write(spool / "p00001j000000001-x.png", "x");
    const std::string before = read(state);
    const int running = open(spool.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(running, LOCK_EX | LOCK_NB), 0);
    const printer_app::Recovery got = recoverInterruptedJobs(state.string(), spool.string());
    close(running);
    EXPECT_NE(got.error, "");
    EXPECT_TRUE(got.aborted.empty());
    EXPECT_EQ(read(state), before);
    EXPECT_EQ(spoolFiles(), (std::vector<std::string>{"p00001j000000001-x.png"}));
}

}  // namespace
}  // namespace quill::printer_app
