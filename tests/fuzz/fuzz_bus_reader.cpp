// The bus reader on property dictionaries, interface maps and object trees
// of any well-formed shape: it reads every value of a type it knows, leaves
// every other one out (a later entry of a known type wins), and never fails
// on a message of the right signature.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/socket.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "platform/linux/bus_reader.h"
#include "platform/linux/sd_handles.h"
#include "tests/fuzz/bus_values.h"

namespace {

using namespace quill::platform::linux_host;

// Messages need a bus that has been started; this one never talks.
sd_bus* bus() {
    // Built on the first call and shared by every later run, since the lambda runs only once. The
    // other end of the pair, fds[1], stays open for the life of the process, so the bus does not
    // see its peer hang up.
    static sd_bus* b = [] {
        int fds[2];
        sd_bus* made = nullptr;
        // A socket carries both directions, so one descriptor is given as input and output. It has
        // to be set before the bus is started.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 || sd_bus_new(&made) < 0 ||
            sd_bus_set_fd(made, fds[0], fds[0]) < 0 || sd_bus_start(made) < 0)
            std::abort();
        return made;
    }();
    return b;
}

// One list serves property names and interface names alike, so a property may be called
// org.bluez.Device1 and an interface RSSI.
const std::vector<std::string> kNames = {"Powered", "PowerState", "Name", "Alias", "Address", "RSSI", "Connected",
                                         "ServicesResolved", "UUID", "Flags", "MTU", "AdvertisingFlags", "org.bluez.Device1",
                                         "org.bluez.GattCharacteristic1"};

// a{sv}: appends the entries and applies them to `expected` as read.
bool appendProperties(FuzzedDataProvider& input, quill::fuzz::BusValues& values, sd_bus_message* m,
                      Properties& expected) {
    // Containers close in the reverse order of opening. A false return can leave some open, so the
    // caller must then drop the message.
    if (sd_bus_message_open_container(m, 'a', "{sv}") < 0) return false;
    for (int i = input.ConsumeIntegralInRange(0, 5); i > 0; --i) {
        const std::string name = values.pick(kNames);
        const quill::fuzz::BusType type = values.type(1);
        // Fresh for each entry, so a value from the entry before cannot be taken for this one's.
        std::optional<PropertyValue> read;
        if (sd_bus_message_open_container(m, 'e', "sv") < 0 || sd_bus_message_append_basic(m, 's', name.c_str()) < 0 ||
            sd_bus_message_open_container(m, 'v', type.signature().c_str()) < 0 || !values.append(m, type, &read) ||
            sd_bus_message_close_container(m) < 0 || sd_bus_message_close_container(m) < 0)
            return false;
        // Assignment lets a later entry win: RSSI sent as -40 and then as -60 leaves -60. If the
        // second RSSI has a type that is not read, nothing is assigned and -40 stays.
        if (read) expected[name] = *read;
    }
    return sd_bus_message_close_container(m) >= 0;
}

bool appendInterfaces(FuzzedDataProvider& input, quill::fuzz::BusValues& values, sd_bus_message* m,
                      Interfaces& expected) {
    if (sd_bus_message_open_container(m, 'a', "{sa{sv}}") < 0) return false;
    for (int i = input.ConsumeIntegralInRange(0, 3); i > 0; --i) {
        const std::string name = values.pick(kNames);
        // expected[name] creates the interface even when it gets no properties, and finds the same
        // map again when a name repeats. Two entries for one interface, one with Name and one with
        // MTU, therefore count as a single interface holding both.
        if (sd_bus_message_open_container(m, 'e', "sa{sv}") < 0 || sd_bus_message_append_basic(m, 's', name.c_str()) < 0 ||
            !appendProperties(input, values, m, expected[name]) || sd_bus_message_close_container(m) < 0)
            return false;
    }
    return sd_bus_message_close_container(m) >= 0;
}

bool appendTree(FuzzedDataProvider& input, quill::fuzz::BusValues& values, sd_bus_message* m, ObjectTree& expected) {
    if (sd_bus_message_open_container(m, 'a', "{oa{sa{sv}}}") < 0) return false;
    for (int i = input.ConsumeIntegralInRange(0, 3); i > 0; --i) {
        const std::string path = values.path();
        // Repeated paths merge just as repeated interfaces do, and a path without interfaces still
        // has its place in the tree.
        if (sd_bus_message_open_container(m, 'e', "oa{sa{sv}}") < 0 || sd_bus_message_append_basic(m, 'o', path.c_str()) < 0 ||
            !appendInterfaces(input, values, m, expected[path]) || sd_bus_message_close_container(m) < 0)
            return false;
    }
    return sd_bus_message_close_container(m) >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    quill::fuzz::BusValues values(input, {"le", "on", "off-enabling", "write", "P", "AA:BB:CC:DD:EE:FF"},
                                  {"/org/bluez/hci0", "/org/bluez/hci0/dev_AA"});
    sd_bus_message* raw = nullptr;
    // Nothing here depends on the input, so a failure means the setup is broken and must not pass
    // for a skipped input.
    if (sd_bus_message_new_signal(bus(), &raw, "/", "org.example.Fuzz", "Values") < 0) std::abort();
    const BusMessagePtr m(raw);

    const int shape = input.ConsumeIntegralInRange(0, 3);
    Properties properties;
    Interfaces interfaces;
    ObjectTree tree;
    bool built = false;
    switch (shape) {
        case 0: built = appendProperties(input, values, m.get(), properties); break;
        case 1: built = appendInterfaces(input, values, m.get(), interfaces); break;
        case 2: built = appendTree(input, values, m.get(), tree); break;
        default: built = values.append(m.get(), values.type()); break;  // any body at all
    }
    // A message can be read only once sealed, and the rewind puts the reading position at the
    // start of the body. An input whose message could not be built is dropped, not reported.
    if (!built || sd_bus_message_seal(m.get(), 1, 0) < 0 || sd_bus_message_rewind(m.get(), 1) < 0) return 0;

    // Each reader on every shape: the right one reads exactly what was sent.
    Properties gotProperties;
    // The reader must succeed on its own shape and fail on the two others, even when their arrays
    // are empty, because the signature still differs. Shape 3 may happen to be an a{sv}, so there
    // either result will do.
    if (readProperties(m.get(), gotProperties) != (shape == 0) && shape != 3) std::abort();
    if (shape == 0 && gotProperties != properties) std::abort();
    // A reader moves the position in the message, so each one needs a rewind before it to start
    // from the same place.
    sd_bus_message_rewind(m.get(), 1);
    Interfaces gotInterfaces;
    if (readInterfaces(m.get(), gotInterfaces) != (shape == 1) && shape != 3) std::abort();
    if (shape == 1 && gotInterfaces != interfaces) std::abort();
    sd_bus_message_rewind(m.get(), 1);
    ObjectTree gotTree;
    if (readObjectTree(m.get(), gotTree) != (shape == 2) && shape != 3) std::abort();
    if (shape == 2 && gotTree != tree) std::abort();
    sd_bus_message_rewind(m.get(), 1);
    std::vector<std::string> strings;
    // No expectation is kept for string arrays, so this call only has to return without crashing.
    readStringArray(m.get(), strings);
    return 0;
}
