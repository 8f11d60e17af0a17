// The per-printer lock on the simulated loop, against a temporary directory:
// turns between holders, waits that never block the loop, and lock files
// that cannot be used.

#include "platform/linux/printer_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/sim_loop.h"
#include "tests/case_name.h"

namespace quill::platform::linux_host {
namespace {

namespace fs = std::filesystem;
// Lower case on purpose of the checks: the files looked for below are named in upper case, so both
// spellings of an address must lead to the same lock.
constexpr const char* kAddress = "aa:bb:cc:dd:ee:01";

// What a PrinterLock reported, and when.
struct Report {
    // Tells "nothing reported yet" from "reported without an error", since error is empty in both.
    bool called = false;
    std::optional<std::string> error;
    double at = -1.0;
};

class PrinterLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quill-lock-XXXXXX").string();
        // mkdtemp writes the name it chose over the X's in the string itself, so base can be taken
        // from pattern afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        // Only named here, not made. Some tests leave it to the lock to make it; those that place
        // files in it first have to create it themselves.
        dir = base + "/quillpost";
    }
    void TearDown() override { fs::remove_all(base); }

    // The callback keeps a reference, so the Report must stay alive for as long as slices run in
    // which the lock can still report.
    PrinterLock::Done recordInto(Report& report) {
        return [this, &report](const std::optional<std::string>& error) {
            report.called = true;
            report.error = error;
            report.at = loop.now();
        };
    }
    // Runs whole slices of 0.05, so runFor(0.1) is two of them. Nothing in the loop moves between
    // calls, which lets a test change files or locks at a known point.
    void runFor(double seconds) {
        for (double t = 0; t < seconds; t += 0.05) loop.runSlice(0.05);
    }
    // Another process's hold on the lock: its own open file description.
    int holdFromOutside() {
        // O_CREAT makes the file but not its directory, which must exist by now. LOCK_NB turns an
        // unexpected holder into a failed check instead of a hung test. The caller lets go by
        // closing the descriptor.
        const int fd = ::open((dir + "/AA:BB:CC:DD:EE:01").c_str(), O_RDONLY | O_CREAT, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    }
    // Opens without O_CREAT, so a missing file counts as not free, just like a held one. Closing
    // the descriptor gives back a lock the probe itself obtained.
    bool freeFromOutside() {
        const int fd = ::open((dir + "/AA:BB:CC:DD:EE:01").c_str(), O_RDONLY);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return free;
    }

    // Shared by all locks of a test, which stand for separate runs though they live in one
    // process.
    sim::SimLoop loop;
    std::string base;
    std::string dir;
};

TEST_F(PrinterLockTest, FreeLockIsTakenWithModesSetWhateverTheUmask) {
    // Under 077 a requested 01777 would come out as 0700 and 0666 as 0600, so creating with the
    // right mode is not enough. The old mask is put back before the first check, so a failing one
    // cannot leave it set for later tests.
    const mode_t old = ::umask(077);
    PrinterLock lock(loop, dir);
    Report report;
    lock.acquire(kAddress, recordInto(report));
    ::umask(old);
    // Holds even though the lock is free: the caller can finish its own setup before the answer
    // arrives.
    EXPECT_FALSE(report.called) << "reported from a slice, never inside the request";
    runFor(0.05);
    ASSERT_TRUE(report.called);
    EXPECT_EQ(report.error, std::nullopt);
    EXPECT_TRUE(lock.held());
    EXPECT_FALSE(freeFromOutside());

    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link would show up as one and not as its
    // target. The 07777 mask drops the file type and keeps the permissions with the sticky bit.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u) << "every user can add a lock, none can remove another's";
    ASSERT_EQ(::lstat((dir + "/AA:BB:CC:DD:EE:01").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u) << "any user's run can leave its note";
}

// Each block is one run, and its closing brace ends the turn by destroying the lock. A run reads
// what the one before it wrote, then writes its own: None, Linked, Dropping, Handed and None
// again.
TEST_F(PrinterLockTest, NoteOfTheLinkReachesTheNextHolderOnly) {
    auto take = [this](PrinterLock& lock) {
        Report report;
        lock.acquire(kAddress, recordInto(report));
        runFor(0.1);
        EXPECT_TRUE(lock.held());
    };
    {
        PrinterLock first(loop, dir);
        take(first);
        // A lock file just made carries no note, which must read as None.
        EXPECT_EQ(first.leftNote(), LinkNote::None);
        first.note(LinkNote::Linked);  // then the run is killed: nothing changes it
    }
    {
        PrinterLock second(loop, dir);
        take(second);
        EXPECT_EQ(second.leftNote(), LinkNote::Linked);
        second.note(LinkNote::Dropping);  // the run asked for its link to go
    }
    {
        PrinterLock third(loop, dir);
        take(third);
        EXPECT_EQ(third.leftNote(), LinkNote::Dropping);
        third.note(LinkNote::Handed);  // its job done, left the link to a waiting run
    }
    {
        PrinterLock fourth(loop, dir);
        take(fourth);
        EXPECT_EQ(fourth.leftNote(), LinkNote::Handed);
        // Replaces Handed; without this the fifth run would still be told of a link that is gone.
        fourth.note(LinkNote::None);  // found no link up
    }
    PrinterLock fifth(loop, dir);
    take(fifth);
    EXPECT_EQ(fifth.leftNote(), LinkNote::None);
}

// The three are constructed first to third but ask third to first. Turns follow construction, so a
// run's place must be fixed before it calls acquire.
TEST_F(PrinterLockTest, TurnsGoInTheOrderTheRunsStartedNotTheOrderTheyAsked) {
    fs::create_directory(dir);
    // Keeps the lock taken until all three have asked. Otherwise the third, alone at first, would
    // simply get it.
    const int holder = holdFromOutside();
    PrinterLock first(loop, dir);
    PrinterLock second(loop, dir);
    PrinterLock third(loop, dir);
    Report one, two, three;
    third.acquire(kAddress, recordInto(three));
    runFor(0.3);
    second.acquire(kAddress, recordInto(two));
    runFor(0.3);
    first.acquire(kAddress, recordInto(one));
    runFor(0.3);
    ::close(holder);
    runFor(1.0);
    ASSERT_TRUE(one.called);
    EXPECT_FALSE(two.called || three.called) << "the later runs wait behind the first";
    EXPECT_TRUE(first.othersWaiting());

    first.release();
    runFor(1.0);
    ASSERT_TRUE(two.called);
    EXPECT_FALSE(three.called);
    EXPECT_TRUE(second.othersWaiting());

    second.release();
    runFor(1.0);
    ASSERT_TRUE(three.called);
    EXPECT_FALSE(three.error.has_value());
    EXPECT_FALSE(third.othersWaiting()) << "the last of the queue";
    // The third run still holds its turn here, so a ticket goes when the turn begins, not when it
    // ends.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1)
        << "only the lock file is left: every ticket went with its turn";
}

TEST_F(PrinterLockTest, TicketOfAKilledRunNeitherHoldsUpTheQueueNorCountsAsWaiting) {
    fs::create_directory(dir);
    // Its run was killed: the file is there, its flock went with the process.
    const std::string stale = dir + "/AA:BB:CC:DD:EE:01.wait.00000000000000000001.0000000001.000000";
    ::close(::open(stale.c_str(), O_RDWR | O_CREAT, 0644));
    PrinterLock lock(loop, dir);
    Report report;
    lock.acquire(kAddress, recordInto(report));
    // Two slices leave no room for waiting on the dead ticket.
    runFor(0.1);
    ASSERT_TRUE(report.called);
    EXPECT_FALSE(lock.othersWaiting());
    EXPECT_FALSE(fs::exists(stale)) << "tidied away";
}

TEST_F(PrinterLockTest, RunStillLookingForItsPrinterGoesFirstIfItFindsItSoon) {
    PrinterLock looking(loop, dir);
    // Takes a place in the queue before the address is known. Such a ticket has to concern every
    // printer, since it cannot yet say which one it will want.
    looking.arrive();
    PrinterLock later(loop, dir);
    Report found, waiting;
    later.acquire(kAddress, recordInto(waiting));
    runFor(0.5);
    EXPECT_FALSE(waiting.called) << "the run that started first may want the same printer";
    // Asks second but started first, so it goes ahead of the run already waiting.
    looking.acquire(kAddress, recordInto(found));
    runFor(0.2);
    ASSERT_TRUE(found.called);
    EXPECT_FALSE(waiting.called);
    looking.release();
    runFor(0.2);
    EXPECT_TRUE(waiting.called);

    // One that has looked for long (its printer is elsewhere or missing)
    // holds no one up, though it is still alive.
    const std::string old = dir + "/arrived.wait.00000000000000000001.0000000001.000000";
    const int alive = ::open(old.c_str(), O_RDWR | O_CREAT, 0644);
    // The flock is what marks a ticket as a live run's. Here the test holds it in that run's
    // stead, and closing the descriptor later plays the run's end.
    ASSERT_EQ(::flock(alive, LOCK_EX | LOCK_NB), 0);
    // Lets go of the lock itself, so that the old ticket is the only thing that could still hold
    // up the next run.
    later.release();
    PrinterLock another(loop, dir);
    Report report;
    another.acquire(kAddress, recordInto(report));
    runFor(0.1);
    EXPECT_TRUE(report.called);
    EXPECT_TRUE(fs::exists(old)) << "a live ticket is left alone";
    ::close(alive);

    // Once its run is gone, the next run to wait tidies it away.
    another.release();
    PrinterLock last(loop, dir);
    Report lastReport;
    last.acquire(kAddress, recordInto(lastReport));
    runFor(0.1);
    EXPECT_TRUE(lastReport.called);
    EXPECT_FALSE(fs::exists(old));
}

TEST_F(PrinterLockTest, RunLookingForTheSameKeepsItsPlaceHoweverLongItLooks) {
    // What a run looks for goes into its ticket as it looks.
    PrinterLock looking(loop, dir);
    looking.arrive();
    looking.lookingFor("name Counter");
    // Stays empty if no arrival ticket is found, so the comparison below fails in that case too.
    std::string written;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // rfind with position 0 only tries the start of the name, which makes it a prefix test.
        if (entry.path().filename().string().rfind("arrived.wait.", 0) != 0) continue;
        std::ifstream in(entry.path());
        written.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(written, "name Counter");
    // Its ticket names the same printer as the one made below and would hold up the later run as
    // well.
    looking.release();

    // Looking for longer than a missing printer's run would hold others up.
    const std::string old = dir + "/arrived.wait.00000000000000000001.0000000001.000000";
    const int alive = ::open(old.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(::flock(alive, LOCK_EX | LOCK_NB), 0);
    // 12 is the length of the text without its terminating zero, so the content is exactly what
    // lookingFor writes.
    ASSERT_EQ(::write(alive, "name Counter", 12), 12);

    auto lookThenAcquire = [&](PrinterLock& lock, const std::string& sought, Report& report) {
        lock.lookingFor(sought);
        lock.acquire(kAddress, recordInto(report));
    };
    PrinterLock other(loop, dir);
    Report otherReport;
    // A prefix of "name Counter" on purpose: the two texts have to be equal as a whole to count as
    // the same search.
    lookThenAcquire(other, "name Count", otherReport);
    runFor(0.2);
    EXPECT_TRUE(otherReport.called) << "a run looking for something else holds it up only for a while";
    // Ends this turn, so that the next run can be kept waiting only by the old ticket.
    other.release();

    PrinterLock same(loop, dir);
    Report sameReport;
    // The ticket is as old as the one just passed over; only the matching text makes this run wait
    // for it.
    lookThenAcquire(same, "name Counter", sameReport);
    runFor(0.5);
    EXPECT_FALSE(sameReport.called) << "the run that started first may still find this printer";
    ::close(alive);
    runFor(0.2);
    EXPECT_TRUE(sameReport.called) << "once it is gone, the turn is this run's";
}

TEST_F(PrinterLockTest, WaiterLeavingMayTakeAFreeTurnAtOnce) {
    fs::create_directory(dir);
    const int holder = holdFromOutside();
    PrinterLock lock(loop, dir);
    Report report;
    lock.acquire(kAddress, recordInto(report));
    runFor(0.3);
    // A refusal leaves the run waiting as before, so it may try again.
    EXPECT_FALSE(lock.takeIfFree()) << "another run's turn";
    ::close(holder);
    // No slice has run since the holder let go, so the lock is won by this call and not by the
    // regular wait.
    EXPECT_TRUE(lock.takeIfFree());
    EXPECT_TRUE(lock.held());
    // Gives the old wait time to report, in case it was not ended along with the success above.
    runFor(0.5);
    EXPECT_FALSE(report.called) << "the wait it gave up reports nothing";
    EXPECT_FALSE(freeFromOutside());
}

// A lock directory may be made, but not the parents above it. The first place lacks its parent and
// is passed over; the second only has to be made inside base.
TEST_F(PrinterLockTest, SecondPlaceServesWhereTheFirstOnesParentIsMissing) {
    const std::string first = base + "/lock-missing/quillpost";
    const std::string second = base + "/second";
    {
        PrinterLock lock(loop, first, second);
        Report report;
        lock.acquire(kAddress, recordInto(report));
        runFor(0.1);
        ASSERT_TRUE(report.called);
        EXPECT_EQ(report.error, std::nullopt);
        EXPECT_TRUE(fs::is_regular_file(second + "/AA:BB:CC:DD:EE:01"));
        EXPECT_FALSE(fs::exists(base + "/lock-missing")) << "a system directory is not made";
    }
    fs::create_directory(second + "/AA:BB:CC:DD:EE:01.elsewhere");
    fs::remove(second + "/AA:BB:CC:DD:EE:01");
    // Now the second place fails too, its lock file replaced by a link to a directory. The error
    // must name this place, the last one tried.
    fs::create_directory_symlink(second + "/AA:BB:CC:DD:EE:01.elsewhere", second + "/AA:BB:CC:DD:EE:01");
    PrinterLock lock(loop, first, second);
    Report report;
    lock.acquire(kAddress, recordInto(report));
    runFor(0.1);
    ASSERT_TRUE(report.called);
    ASSERT_TRUE(report.error.has_value());
    EXPECT_NE(report.error->find(second), std::string::npos) << *report.error;
}

TEST_F(PrinterLockTest, WaiterTakesItsTurnWhenTheHolderLetsGo) {
    fs::create_directory(dir);
    const int holder = holdFromOutside();
    PrinterLock lock(loop, dir);
    Report report;
    lock.acquire(kAddress, recordInto(report));
    runFor(3.0);
    EXPECT_FALSE(report.called) << "still another run's turn";
    // 3.0 seconds in slices of 0.05 make 60. A blocking flock would have stopped the loop at the
    // first attempt.
    EXPECT_GE(loop.slices(), 60) << "the loop kept running while it waited";

    ::close(holder);
    const double freedAt = loop.now();
    runFor(0.5);
    ASSERT_TRUE(report.called);
    EXPECT_EQ(report.error, std::nullopt);
    // Three slices at most between the holder letting go and the report, which bounds how seldom
    // the waiting lock may try again.
    EXPECT_LE(report.at - freedAt, 0.15);
    EXPECT_FALSE(freeFromOutside());
}

TEST_F(PrinterLockTest, AnotherPrintersLockDoesNotHoldUpThisOne) {
    fs::create_directory(dir);
    const int holder = holdFromOutside();
    PrinterLock lock(loop, dir);
    Report report;
    // Differs from the held address only in its last byte, which must be enough to lead to a file
    // of its own.
    lock.acquire("AA:BB:CC:DD:EE:02", recordInto(report));
    runFor(0.05);
    EXPECT_TRUE(report.called && !report.error) << "a turn of its own at once";
    EXPECT_TRUE(lock.held());
    ::close(holder);
}

TEST_F(PrinterLockTest, ReleaseEndsTheTurnOrTheWait) {
    {
        PrinterLock lock(loop, dir);
        Report report;
        lock.acquire(kAddress, recordInto(report));
        runFor(0.1);
        ASSERT_TRUE(lock.held());
    }
    EXPECT_TRUE(freeFromOutside()) << "gone with the object";

    // Needs no create_directory: the lock in the block above has made the directory.
    const int holder = holdFromOutside();
    PrinterLock lock(loop, dir);
    Report report;
    lock.acquire(kAddress, recordInto(report));
    runFor(0.5);
    // Given up while the other holder still has the lock. The second of slices after it is freed
    // is when a wait left running would take it.
    lock.release();
    ::close(holder);
    runFor(1.0);
    EXPECT_FALSE(report.called) << "an abandoned wait reports nothing";
    EXPECT_TRUE(freeFromOutside()) << "and takes nothing after";
}

struct UnusableCase {
    const char* what;
    // Handed to acquire as it stands, malformed or not; a bad one must come back through the
    // callback as an error.
    std::string address;
    // Prepares the directory (made already) before the lock is asked for.
    void (*prepare)(const std::string& dir);
};

class UnusableLock : public PrinterLockTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableLock, IsReportedAndNothingOutsideTheDirectoryIsTouched) {
    fs::create_directory(dir);
    // Runs before the lock exists, so it meets the prepared directory from its first look.
    GetParam().prepare(dir);
    PrinterLock lock(loop, dir);
    Report report;
    lock.acquire(GetParam().address, recordInto(report));
    runFor(0.2);
    ASSERT_TRUE(report.called);
    ASSERT_TRUE(report.error.has_value());
    EXPECT_NE(report.error->find("printer lock"), std::string::npos) << *report.error;
    // Matters most for the address with a newline in it: quoting that as it is would split the
    // message.
    EXPECT_EQ(report.error->find('\n'), std::string::npos);
    EXPECT_FALSE(lock.held());
    // base/passwd is where "../passwd" leads from the directory and where the symbolic link
    // points. Creating a file through either would leave it here.
    EXPECT_FALSE(fs::exists(base + "/passwd"));
}

// The test calls prepare for every case, so cases without preparation pass this and not a null
// pointer.
void nothing(const std::string&) {}

// The addresses with the G, the dashes and the newline all have the proper 17 characters, so
// checking the length alone would let them by. Opening a FIFO can block until its other end is
// opened, which would stall the loop.
INSTANTIATE_TEST_SUITE_P(
    Table, UnusableLock,
    ::testing::Values(
        UnusableCase{"PathInTheAddress", "../passwd", nothing},
        UnusableCase{"AddressTooShort", "AA:BB:CC:DD:EE", nothing},
        UnusableCase{"AddressNotHex", "AA:BB:CC:DD:EE:0G", nothing},
        UnusableCase{"AddressWithDashes", "AA-BB-CC-DD-EE-01", nothing},
        UnusableCase{"AddressWithANewline", "AA:BB:CC:DD:EE:0\n", nothing},
        UnusableCase{"LockFileIsASymbolicLink", kAddress,
                     [](const std::string& d) {
                         // The target does not exist, so an open that follows the link with
                         // O_CREAT would create it outside the directory.
                         fs::create_symlink(fs::path(d).parent_path() / "passwd", d + "/AA:BB:CC:DD:EE:01");
                     }},
        UnusableCase{"LockFileIsAFifo", kAddress,
                     [](const std::string& d) { ::mkfifo((d + "/AA:BB:CC:DD:EE:01").c_str(), 0644); }},
        UnusableCase{"LockFileIsADirectory", kAddress,
                     [](const std::string& d) { fs::create_directory(d + "/AA:BB:CC:DD:EE:01"); }},
        UnusableCase{"DirectoryIsASymbolicLink", kAddress,
                     [](const std::string& d) {
                         // The link leads to a real, usable directory, so the refusal must come
                         // from its being a link.
                         fs::remove(d);
                         fs::create_directory(d + ".elsewhere");
                         fs::create_directory_symlink(d + ".elsewhere", d);
                     }}),
    testing_support::caseName<UnusableCase>);

}  // namespace
}  // namespace quill::platform::linux_host
