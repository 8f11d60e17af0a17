#pragma once

// One printer's turn. Runs to the same printer, by any user, take turns by a
// flock on a file named after the printer's Bluetooth address in a directory
// every user shares. The kernel drops the lock with its holder's last
// descriptor, so a killed run never leaves a printer locked. Turns go in the
// order the runs started: each run holds a ticket file of its own from its
// start, named by that moment, and once it knows its printer takes the turn
// only when no older ticket for that printer is alive, nor one of a run that
// started moments before and is still looking for its printer, nor one of a
// run still looking for the same thing however long it has looked.
// The lock file also tells the next holder what the run before did with its
// link: a killed run cannot drop it, and bluetoothd keeps it; one that asked
// for it to go left it up for a while (2 s and more); one that saw another
// run waiting handed it on.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/loop.h"

namespace quill::platform::linux_host {

// Made mode 1777 (like /tmp) when missing; its lock files are mode 0666, so
// any user's run can leave the note for the next. Where /run/lock itself is
// missing (a container, a minimal root) the runs meet in the second place.
inline constexpr const char* kLockDirectory = "/run/lock/quillpost";
inline constexpr const char* kFallbackLockDirectory = "/tmp/quillpost";

// What a run left noted about its link to the printer: Linked while it
// holds one (still so after it was killed), Dropping for a few seconds after
// it asked for it to go, Handed once it left it up, its job done, for a run
// it saw waiting.
enum class LinkNote { None, Linked, Dropping, Handed };

class PrinterLock {
public:
    using Done = std::function<void(const std::optional<std::string>& error)>;

    // The run's place in the queue is the moment its process started.
    explicit PrinterLock(EventLoop& loop, std::string directory = kLockDirectory,
                         std::string fallback = kFallbackLockDirectory);
    // Called as the run starts, before it looks for its printer: takes its
    // place in the queue. Nothing is reported; acquire reports what fails.
    void arrive();
    // What the run looks for (an address, or a part of a name), kept in its
    // ticket while it looks: a younger run looking for the same waits for it.
    void lookingFor(const std::string& sought);
    // Releases the lock, if held.
    ~PrinterLock();
    PrinterLock(const PrinterLock&) = delete;
    PrinterLock& operator=(const PrinterLock&) = delete;

    // Takes the lock of the printer at `address` ("AA:BB:CC:DD:EE:FF"),
    // waiting on the loop while another process holds it; then calls `done`
    // from a later slice: with no error once held, or with a one-line reason
    // when the lock cannot be used (a malformed address, a lock file this user
    // may not open, a symbolic link in its place). A lock held already is
    // given up first. Runs that started earlier and still wait go first.
    void acquire(const std::string& address, Done done);
    // Stops a wait (its `done` is never called) or gives up the lock, and
    // leaves the queue.
    void release();
    bool held() const { return fd_ >= 0 && !waiting_; }

    // While held: the note the run before left (Linked: it never got to
    // drop its link), and this run's own; false when it could not be left
    // (a lock file this user may only read).
    LinkNote leftNote() const { return leftNote_; }
    bool note(LinkNote link);
    // While held: whether another run waits for this printer's turn, or
    // `nextRunFollows` (see below) says one of this process will.
    bool othersWaiting() const;
    // While held: whether another run (a process, or a delivery of this
    // one) waits for this printer's turn now.
    bool runWaiting() const;
    // A server delivering job after job to one printer knows before its
    // next delivery starts that it will: asked as a run ends, `follows`
    // returning true has the link left up for that run as for a waiting one.
    void setNextRunFollows(std::function<bool()> follows) { nextRunFollows_ = std::move(follows); }
    // Ends a wait by taking the lock at once if no run holds it, whatever
    // the queue (its `done` is never called); true if held now.
    bool takeIfFree();

    // The lock file's name for `address`, or nothing when it is not one.
    static std::optional<std::string> fileNameFor(const std::string& address);

private:
    void attempt(std::uint64_t generation);
    // Opens the shared directory (once); false with a reason if it cannot.
    bool openPlace(std::string& error);
    // Gives up the lock or the wait, keeping the place in the queue.
    void releaseTurn();
    // The lock has just been taken: leave the queue, read the note.
    void taken();
    // Makes this run's ticket under `name`, or renames the one it has;
    // held by a flock for as long as it waits.
    void takeTicket(const std::string& name);
    void dropTicket();
    // Whether a ticket of this printer is alive, older than this run's only
    // when `olderOnly`. Tickets of killed runs are tidied away on the way.
    bool liveTicket(bool olderOnly) const;
    // Whether the looking run's ticket `ticket` says it looks for what this
    // run looks for.
    bool looksForSame(int ticket) const;

    EventLoop& loop_;
    std::string directory_;
    std::string fallback_;
    std::string place_;  // the one of the two in use
    // The directory in use, and this run's ticket in it (none: -1).
    int dirFd_ = -1;
    int ticketFd_ = -1;
    std::string ticketName_;
    std::string ticketPrefix_;
    std::string sought_;
    // Sorts as the run's start: boot-clock nanoseconds, process, instance.
    std::string queueKey_;
    int fd_ = -1;
    bool waiting_ = false;
    bool writable_ = false;
    LinkNote leftNote_ = LinkNote::None;
    std::string path_;
    Done done_;
    std::function<bool()> nextRunFollows_;
    // Bumped by every acquire and release, so stale retries do nothing.
    std::uint64_t generation_ = 0;
    // Retry timers hold it weakly: they do nothing once the lock is gone.
    std::shared_ptr<PrinterLock*> alive_;
};

}  // namespace quill::platform::linux_host
