// The BlueZ central and a real printer object against a peer that plays
// org.bluez from the fuzzer's bytes: object trees, properties of any type,
// error replies, replies that never come, and signals at any moment. Every
// run must end in exactly one clean line with a status from the contract.
//
// The two ends of a socket pair are the central's bus and the peer's, both
// on one sd-event loop. The printer object's own time (its deadline and
// delays) is virtual, so a run that waits for its deadline costs
// milliseconds; between slices the loop handles every bus message that is
// ready, without waiting.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "platform/linux/event_loop.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/printer_lock.h"
#include "platform/linux/sd_handles.h"
#include "platform/sim/sim_loop.h"
#include "printer/ble_printer.h"
#include "tests/fuzz/bus_values.h"
#include "tests/captured_streams.h"

namespace {

using namespace quill::platform::linux_host;

// BusValues draws most object paths from here, so replies, signals and 'o' values keep meeting on
// the same few objects. pick() chooses by index: adding or moving an entry in any of these lists
// changes what a saved input stands for.
const std::vector<std::string> kPaths = {
    "/org/bluez/hci0",
    "/org/bluez/hci1",
    "/org/bluez/hci0/dev_AA",
    "/org/bluez/hci0/dev_BB",
    "/org/bluez/hci0/dev_AA/service0010",
    "/org/bluez/hci0/dev_AA/service0010/char0011",
    "/org/bluez/hci0/dev_AA/service0010/char0012",
    "/org/bluez/hci0/dev_AA/service0010/char0013",
    "/org/bluez/hci0/dev_AA/service0020",
    "/org/bluez/hci0/dev_AA/service0020/char0021",
    "/org/bluez/hci0/dev_AA/service0001/char0002",
    "/org/bluez/hci1/dev_CC",
};
const std::vector<std::string> kCharacteristicPaths = {
    "/org/bluez/hci0/dev_AA/service0010/char0011", "/org/bluez/hci0/dev_AA/service0010/char0012",
    "/org/bluez/hci0/dev_AA/service0010/char0013", "/org/bluez/hci0/dev_AA/service0020/char0021"};
const std::vector<std::string> kInterfaces = {"org.bluez.Adapter1", "org.bluez.Device1", "org.bluez.GattService1",
                                              "org.bluez.GattCharacteristic1", "org.bluez.Other1"};
const std::vector<std::string> kProperties = {"Powered", "PowerState", "Name", "Alias", "Address", "RSSI",
                                              "Connected", "ServicesResolved", "UUID", "Flags", "MTU", "Value",
                                              "Other"};
// These include the name, UUIDs and flags that appendPlausibleStart() writes, so a randomly built
// object can match them as well.
const std::vector<std::string> kStrings = {
    "P", "Printer P 01", "", "AA:BB:CC:DD:EE:FF", "AA-BB-CC-DD-EE-FF", "off-enabling", "on", "off",
    "49535343-fe7d-4ae5-8fa9-9fafd205e455", "49535343-8841-43f4-a8d4-ecbe34729bb3",
    "000018f0-0000-1000-8000-00805f9b34fb", "00002af1-0000-1000-8000-00805f9b34fb",
    "00001800-0000-1000-8000-00805f9b34fb", "00001801-0000-1000-8000-00805f9b34fb", "2b29", "not a uuid",
    "49535343-1e4d-4bd9-ba61-23c647249616", "49535343-4c8a-39b3-2f49-511cff073b7e",
    "write", "write-without-response", "read", "notify", "indicate"};
const std::vector<std::string> kErrors = {
    "org.bluez.Error.Failed", "org.bluez.Error.NotPermitted", "org.bluez.Error.InProgress",
    "org.bluez.Error.NotConnected", "org.bluez.Error.InvalidArguments", "org.bluez.Error.NotSupported",
    "org.freedesktop.DBus.Error.AccessDenied", "org.freedesktop.DBus.Error.UnknownMethod",
    "org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.NoReply"};
const std::vector<std::string> kErrorTexts = {"Operation failed with ATT error: 0x03", "Invalid offset",
                                              "Invalid Length", "le-connection-abort-by-local", ""};

// org.bluez, as the fuzzer's bytes would have it.
class Peer {
public:
    Peer(FuzzedDataProvider& input, sd_bus* bus)
        : input_(input), bus_(bus), values_(input, kStrings, kPaths) {}
    ~Peer() {
        for (int fd : channels_) ::close(fd);
    }
    // A copy would close the same channel descriptors a second time.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Returning 1 tells sd-bus the message is dealt with. With 0 it would go on to answer an
    // unknown call itself, and the calls that answer() leaves open would not stay without a reply.
    // Only method calls are answered; the rest is swallowed.
    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<Peer*>(userdata);
        std::uint8_t type = 0;
        if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 1;
        self->answer(m);
        self->emitSignals();
        return 1;
    }

    // Signals that arrive on their own, between requests; write channels
    // handed out are read, or closed.
    void emitSignals() {
        // A used-up input draws a count of 0, and the check on the remaining bytes stops a longer
        // count midway, so the peer's own signals come to an end.
        for (int i = input_.ConsumeIntegralInRange(0, 2); i > 0 && input_.remaining_bytes() > 0; --i) emitSignal();
        serveChannels();
    }

private:
    // Five draws in eight give the call its usual kind of reply. Once the input is used up the
    // draw is 0, so late calls get an error at once instead of leaving the central waiting.
    void answer(sd_bus_message* call) {
        sd_bus_message* raw = nullptr;
        switch (input_.ConsumeIntegralInRange(0, 7)) {
            case 0: {  // an error reply
                const std::string name = values_.pick(kErrors);
                const std::string text = input_.ConsumeBool() ? values_.pick(kErrorTexts) : values_.text();
                // The "%s" keeps a '%' in the text from being read as a format. A text that is not
                // valid UTF-8 is refused, and the call stays unanswered.
                if (sd_bus_message_new_method_errorf(call, &raw, name.c_str(), "%s", text.c_str()) < 0) return;
                break;
            }
            case 1: return;  // no reply ever
            case 2: {  // any body at all
                if (sd_bus_message_new_method_return(call, &raw) < 0) return;
                const BusMessagePtr reply(raw);
                if (values_.append(raw, values_.type())) sd_bus_send(bus_, raw, nullptr);
                return;
            }
            default:
                if (sd_bus_message_new_method_return(call, &raw) < 0) return;
                break;
        }
        const BusMessagePtr reply(raw);
        // An error reply already has its body. Of the returns, only the four methods named here
        // get one; the others go out empty.
        if (!sd_bus_message_is_method_error(raw, nullptr)) {
            const std::string member = sd_bus_message_get_member(call) != nullptr ? sd_bus_message_get_member(call) : "";
            if (member == "GetManagedObjects" && !appendTree(raw)) return;
            if (member == "Get") {
                // Half the replies carry a 'q', the type appendValue() gives MTU. type(1) counts
                // the variant as one level, leaving two for containers.
                const quill::fuzz::BusType type = input_.ConsumeBool() ? quill::fuzz::BusType{'q', {}} : values_.type(1);
                if (sd_bus_message_open_container(raw, 'v', type.signature().c_str()) < 0 || !values_.append(raw, type) ||
                    sd_bus_message_close_container(raw) < 0)
                    return;
            }
            if (member == "ReadValue") {
                const std::vector<std::uint8_t> value = input_.ConsumeBytes<std::uint8_t>(4);
                if (sd_bus_message_append_array(raw, 'y', value.data(), value.size()) < 0) return;
            }
            if (member == "AcquireWrite" && !appendChannel(raw)) return;
        }
        sd_bus_send(bus_, raw, nullptr);
    }

    // A write channel as bluetoothd hands it out: a datagram socket and an
    // MTU of any value.
    bool appendChannel(sd_bus_message* m) {
        int pair[2];
        // SOCK_SEQPACKET keeps record boundaries, so one recv() in serveChannels() takes one write
        // of the central. SOCK_NONBLOCK holds for both ends, which matters as one thread serves
        // them.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0) return false;
        const bool appended = sd_bus_message_append(m, "hq", pair[0], input_.ConsumeIntegral<std::uint16_t>()) >= 0;
        ::close(pair[0]);  // the message holds its own copy
        // Kept even when the append failed, so that the descriptor is still closed later.
        channels_.push_back(pair[1]);
        return appended;
    }

    void serveChannels() {
        for (auto it = channels_.begin(); it != channels_.end();) {
            // One draw in eight hangs up on the central. Zero is also what a used-up input draws,
            // so from then on each channel is closed at the next call.
            if (input_.ConsumeIntegralInRange(0, 7) == 0) {
                ::close(*it);
                it = channels_.erase(it);
                continue;
            }
            // Reading only empties the queue, so the writer does not run into a full socket. A
            // record longer than 512 bytes is cut and its rest dropped, not read as another.
            std::uint8_t datagram[512];
            while (::recv(*it, datagram, sizeof datagram, MSG_DONTWAIT) > 0) {
            }
            ++it;
        }
    }

    // A characteristic's new Value, as a printer notifies it: mostly its
    // XON and XOFF, credit grants' bytes and status-like bytes, any byte
    // among them.
    bool appendNotification(sd_bus_message* m) {
        static constexpr std::uint8_t kWords[] = {0x11, 0x13, 0x00, 0x14, 0x10, 0x12};
        std::vector<std::uint8_t> value;
        // Up to six bytes, each with an even chance to come from kWords; none gives an empty but
        // well-formed "ay".
        for (int i = input_.ConsumeIntegralInRange(0, 6); i > 0; --i)
            value.push_back(input_.ConsumeBool() ? input_.PickValueInArray(kWords) : input_.ConsumeIntegral<std::uint8_t>());
        return sd_bus_message_open_container(m, 'v', "ay") >= 0 &&
               sd_bus_message_append_array(m, 'y', value.data(), value.size()) >= 0 &&
               sd_bus_message_close_container(m) >= 0;
    }

    // Mostly the type BlueZ gives a property, sometimes any type.
    bool appendValue(sd_bus_message* m, const std::string& name) {
        // The type for names not listed below. A "Value" is a byte array three times in four; of
        // the rest, one in four is any type and the others stay a string, so 12, 1 and 3 in
        // sixteen.
        quill::fuzz::BusType type{'s', {}};
        if (name == "Value" && input_.ConsumeIntegralInRange(0, 3) != 0) return appendNotification(m);
        if (input_.ConsumeIntegralInRange(0, 3) == 0) {
            type = values_.type(1);
        } else if (name == "Powered" || name == "Connected" || name == "ServicesResolved") {
            type.code = 'b';
        } else if (name == "RSSI") {
            type.code = 'n';
        } else if (name == "MTU") {
            type.code = 'q';
        } else if (name == "Flags") {
            type = quill::fuzz::BusType{'a', {quill::fuzz::BusType{'s', {}}}};
        }
        return sd_bus_message_open_container(m, 'v', type.signature().c_str()) >= 0 && values_.append(m, type) &&
               sd_bus_message_close_container(m) >= 0;
    }

    // Names are drawn independently, so one dictionary can hold the same key twice with different
    // values.
    bool appendProperties(sd_bus_message* m) {
        if (sd_bus_message_open_container(m, 'a', "{sv}") < 0) return false;
        for (int i = input_.ConsumeIntegralInRange(0, 4); i > 0; --i) {
            const std::string name = values_.pick(kProperties);
            // Key first, then the variant, then the close: a D-Bus entry has exactly these two
            // parts. A refusal in between leaves containers open, so the callers pass false on and
            // the message is never sent.
            if (sd_bus_message_open_container(m, 'e', "sv") < 0 || sd_bus_message_append_basic(m, 's', name.c_str()) < 0 ||
                !appendValue(m, name) || sd_bus_message_close_container(m) < 0)
                return false;
        }
        return sd_bus_message_close_container(m) >= 0;
    }

    bool appendInterfaces(sd_bus_message* m) {
        if (sd_bus_message_open_container(m, 'a', "{sa{sv}}") < 0) return false;
        for (int i = input_.ConsumeIntegralInRange(0, 2); i > 0; --i) {
            const std::string iface = values_.pick(kInterfaces);
            if (sd_bus_message_open_container(m, 'e', "sa{sv}") < 0 || sd_bus_message_append_basic(m, 's', iface.c_str()) < 0 ||
                !appendProperties(m) || sd_bus_message_close_container(m) < 0)
                return false;
        }
        return sd_bus_message_close_container(m) >= 0;
    }

    // A powered adapter and an advertising printer "Printer P 01" with the
    // preferred characteristic and the notify one beside it, linked: a start
    // from which the fuzzer's entries reach connection, discovery, the
    // writes and the printer's notifications in few steps.
    static bool appendPlausibleStart(sd_bus_message* m) {
        const char* adapter = "/org/bluez/hci0";
        const char* device = "/org/bluez/hci0/dev_AA";
        const char* service = "/org/bluez/hci0/dev_AA/service0010";
        const char* characteristic = "/org/bluez/hci0/dev_AA/service0010/char0011";
        const char* notifier = "/org/bluez/hci0/dev_AA/service0010/char0012";
        // Each 'a' takes a count and each 'v' a signature before its contents: the device has 1
        // interface with 4 properties. The compiler does not check this, so a changed list needs
        // its count changed too.
        return sd_bus_message_append(m, "{oa{sa{sv}}}", adapter, 1, "org.bluez.Adapter1", 1, "Powered", "b", 1) >= 0 &&
               sd_bus_message_append(m, "{oa{sa{sv}}}", device, 1, "org.bluez.Device1", 4, "Name", "s", "Printer P 01",
                                     "RSSI", "n", -50, "Connected", "b", 0, "ServicesResolved", "b", 1) >= 0 &&
               sd_bus_message_append(m, "{oa{sa{sv}}}", service, 1, "org.bluez.GattService1", 1, "UUID", "s",
                                     "49535343-fe7d-4ae5-8fa9-9fafd205e455") >= 0 &&
               sd_bus_message_append(m, "{oa{sa{sv}}}", characteristic, 1, "org.bluez.GattCharacteristic1", 3, "UUID",
                                     "s", "49535343-8841-43f4-a8d4-ecbe34729bb3", "Flags", "as", 2, "write",
                                     "write-without-response", "MTU", "q", 247) >= 0 &&
               sd_bus_message_append(m, "{oa{sa{sv}}}", notifier, 1, "org.bluez.GattCharacteristic1", 2, "UUID", "s",
                                     "49535343-1e4d-4bd9-ba61-23c647249616", "Flags", "as", 1, "notify") >= 0;
    }

    bool appendTree(sd_bus_message* m) {
        if (sd_bus_message_open_container(m, 'a', "{oa{sa{sv}}}") < 0) return false;
        // The start uses no input of its own. The random entries after it may name the same paths
        // again, with other interfaces and values.
        if (input_.ConsumeBool() && !appendPlausibleStart(m)) return false;
        for (int i = input_.ConsumeIntegralInRange(0, 8); i > 0; --i) {
            const std::string path = values_.path();
            if (sd_bus_message_open_container(m, 'e', "oa{sa{sv}}") < 0 || sd_bus_message_append_basic(m, 'o', path.c_str()) < 0 ||
                !appendInterfaces(m) || sd_bus_message_close_container(m) < 0)
                return false;
        }
        return sd_bus_message_close_container(m) >= 0;
    }

    void emitSignal() {
        sd_bus_message* raw = nullptr;
        const std::string path = values_.path();
        bool built = false;
        switch (input_.ConsumeIntegralInRange(0, 4)) {
            case 0:
                built = sd_bus_message_new_signal(bus_, &raw, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesAdded") >= 0 &&
                        sd_bus_message_append_basic(raw, 'o', path.c_str()) >= 0 && appendInterfaces(raw);
                break;
            case 1: {
                built = sd_bus_message_new_signal(bus_, &raw, "/", "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved") >= 0 &&
                        sd_bus_message_append_basic(raw, 'o', path.c_str()) >= 0 &&
                        sd_bus_message_open_container(raw, 'a', "s") >= 0;
                // built is tested before each append because raw stays null when the signal could
                // not be created.
                for (int i = input_.ConsumeIntegralInRange(0, 2); built && i > 0; --i)
                    built = sd_bus_message_append_basic(raw, 's', values_.pick(kInterfaces).c_str()) >= 0;
                built = built && sd_bus_message_close_container(raw) >= 0;
                break;
            }
            case 2:
                // The body is sa{sv}as: interface, changed properties, names of invalidated ones.
                // append_strv() with a null list writes that last array empty.
                built = sd_bus_message_new_signal(bus_, &raw, path.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged") >= 0 &&
                        sd_bus_message_append_basic(raw, 's', values_.pick(kInterfaces).c_str()) >= 0 && appendProperties(raw) &&
                        sd_bus_message_append_strv(raw, nullptr) >= 0;
                break;
            case 3: {
                // A notification: a characteristic's new Value and nothing else.
                const std::string characteristic = values_.pick(kCharacteristicPaths);
                // appendNotification() opens and closes its own variant, so the two closes after
                // it end the entry and the array.
                built = sd_bus_message_new_signal(bus_, &raw, characteristic.c_str(), "org.freedesktop.DBus.Properties",
                                                  "PropertiesChanged") >= 0 &&
                        sd_bus_message_append_basic(raw, 's', "org.bluez.GattCharacteristic1") >= 0 &&
                        sd_bus_message_open_container(raw, 'a', "{sv}") >= 0 &&
                        sd_bus_message_open_container(raw, 'e', "sv") >= 0 &&
                        sd_bus_message_append_basic(raw, 's', "Value") >= 0 && appendNotification(raw) &&
                        sd_bus_message_close_container(raw) >= 0 && sd_bus_message_close_container(raw) >= 0 &&
                        sd_bus_message_append_strv(raw, nullptr) >= 0;
                break;
            }
            default: {
                const char* newOwner = input_.ConsumeBool() ? "" : ":1.7";
                // The peer's bus marks its messages as sent by org.bluez, but this signal belongs
                // to the bus itself, so its sender is set by hand. The body holds the name, its
                // old owner and its new owner.
                built = sd_bus_message_new_signal(bus_, &raw, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged") >= 0 &&
                        sd_bus_message_set_sender(raw, "org.freedesktop.DBus") >= 0 &&
                        sd_bus_message_append(raw, "sss", "org.bluez", ":1.1", newOwner) >= 0;
                break;
            }
        }
        const BusMessagePtr signal(raw);
        if (built) sd_bus_send(bus_, raw, nullptr);
    }

    FuzzedDataProvider& input_;
    // Borrowed: the bus must outlive the Peer.
    sd_bus* bus_;
    quill::fuzz::BusValues values_;
    std::vector<int> channels_;  // the peer's ends of write channels
};

// Virtual time for the printer object; between slices, every bus message that
// is ready is handled, and the peer may speak up on its own.
class PumpedLoop final : public quill::platform::EventLoop {
public:
    PumpedLoop(sd_event* event, Peer& peer) : event_(event), peer_(peer) {}
    // The first pump() brings the peer's signals to the central before the slice; the second
    // handles what the slice itself put on the bus. Without it a request would lie unanswered
    // until the next slice.
    void runSlice(double seconds) override {
        peer_.emitSignals();
        pump();
        virtual_.runSlice(seconds);
        pump();
    }
    // Timers, clock and stop requests go to the same SimLoop, so a delay and the clock it is
    // measured by agree. On the sd-event loop they would cost real time.
    void after(double delaySeconds, std::function<void()> callback) override {
        virtual_.after(delaySeconds, std::move(callback));
    }
    double wallClock() const override { return virtual_.wallClock(); }
    void onStopRequest(std::function<void(int signal)> handler) override {
        virtual_.onStopRequest(std::move(handler));
    }

private:
    // With a timeout of 0, sd_event_run() handles at most one event and does not wait. It returns
    // 0 when nothing is ready and a negative value on error, and either ends the loop.
    void pump() {
        // Bounded: a peer and a central that kept answering each other for
        // ever would be a finding of its own, reported as a timeout.
        for (int i = 0; i < 100000 && sd_event_run(event_, 0) > 0; ++i) {
        }
    }
    sd_event* event_;
    Peer& peer_;
    quill::sim::SimLoop virtual_;
};

// Gives the printer a BlueZ central over the socket pair. The printer's own loop() is the pumped
// one, while the central gets the sd-event loop its bus is attached to.
class PeerPlatform final : public quill::platform::Platform {
public:
    PeerPlatform(sd_bus* bus, SdEventLoop& busLoop, PumpedLoop& loop, const std::string& lockDirectory)
        : bus_(bus), busLoop_(busLoop), loop_(loop), lock_(loop, lockDirectory), finalRequests_(bus) {}
    quill::platform::EventLoop& loop() override { return loop_; }
    std::unique_ptr<quill::platform::CentralManager> makeCentralManager(
        quill::platform::CentralManagerDelegate& delegate) override {
        return makeBluezCentral(bus_, busLoop_, lock_, finalRequests_, delegate);
    }

private:
    sd_bus* bus_;
    SdEventLoop& busLoop_;
    PumpedLoop& loop_;
    PrinterLock lock_;
    FinalRequests finalRequests_;
};

// An unref alone may not free a bus, since messages still queued hold references to it. Closing
// drops the queues first.
struct BusUnref {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

// The bus takes over fd and closes it with itself, so the caller must not. Descriptor, server role
// and sender have to be set before sd_bus_start(); sd-bus refuses them afterwards.
BusPtr openEnd(int fd, sd_event* event, bool server) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) std::abort();
    BusPtr bus(raw);
    if (sd_bus_set_fd(raw, fd, fd) < 0) std::abort();
    // There is no bus daemon between the ends to stamp a sender on messages, so the peer's bus
    // adds org.bluez itself. sd-bus needs a server id for the server's side of the handshake; a
    // fixed one keeps runs alike.
    if (server && (sd_bus_set_server(raw, 1, SD_ID128_MAKE(5e, 1f, 0a, 11, 2b, 3c, 4d, 5e, 6f, 70, 81, 92, a3, b4, c5, d6)) < 0 ||
                   sd_bus_set_sender(raw, "org.bluez") < 0))
        std::abort();
    if (sd_bus_start(raw) < 0 || sd_bus_attach_event(raw, event, SD_EVENT_PRIORITY_NORMAL) < 0) std::abort();
    return bus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::size_t payloadSize = input.ConsumeIntegralInRange<std::size_t>(0, 3000);

    sd_event* rawEvent = nullptr;
    if (sd_event_new(&rawEvent) < 0) std::abort();
    const EventPtr event(rawEvent);
    int fds[2];
    // A byte stream, as D-Bus expects, and non-blocking: one thread serves both ends, and a
    // blocked write would leave nobody to read.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) < 0) std::abort();
    // The order of the declarations matters, as locals go in reverse: the central's bus first,
    // then the filter, then the Peer it points to, then the peer's bus and at last the event loop.
    const BusPtr peerBus = openEnd(fds[1], event.get(), true);
    Peer peer(input, peerBus.get());
    sd_bus_slot* rawSlot = nullptr;
    // A filter sees every incoming message whatever its path or interface, so no object has to be
    // registered for the paths the peer makes up.
    if (sd_bus_add_filter(peerBus.get(), &rawSlot, Peer::onMessage, &peer) < 0) std::abort();
    const BusSlotPtr filter(rawSlot);
    const BusPtr centralBus = openEnd(fds[0], event.get(), false);

    // Each input gets lock files of its own, so what one run notes in them
    // cannot change the next.
    char lockTemplate[] = "/tmp/quill-fuzz-locks.XXXXXX";
    // mkdtemp() writes the chosen name into the array, which must therefore be writable; the
    // removal at the end uses that name.
    if (::mkdtemp(lockTemplate) == nullptr) std::abort();
    const std::string lockDirectory = std::string(lockTemplate) + "/quillpost";

    quill::test_support::CapturedStreams streams;
    int status = 0;
    {
        // This scope ends the printer, its platform and the loops before the lock directory is
        // removed and the status is judged.
        SdEventLoop busLoop(event.get());
        PumpedLoop loop(event.get(), peer);
        PeerPlatform platform(centralBus.get(), busLoop, loop, lockDirectory);
        quill::printer::BLEPrinter printer(platform, streams, "P", std::vector<std::uint8_t>(payloadSize, 0x1B));
        status = printer.run();
    }
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing, so leftovers do not
    // fail the run.
    std::filesystem::remove_all(lockTemplate, ignored);

    // Passes 0 and 2 to 8, with the output line that fits. Status 1 aborts although it lies within
    // the range.
    if (status == 1 || status < 0 || status > 8 || !streams.oneLineFor(status)) std::abort();
    return 0;
}
