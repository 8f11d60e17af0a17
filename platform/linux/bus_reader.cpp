#include "platform/linux/bus_reader.h"

#include <cstring>

namespace quill::platform::linux_host {
namespace {

// Reads the variant's value if it is of a known type; skips it otherwise.
// Returns false only when the message itself cannot be read further.
bool readVariant(sd_bus_message* m, const std::string& name, Properties& out) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT || contents == nullptr)
        return false;
    const std::string sig = contents;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents) <= 0) return false;
    bool ok = true;
    if (sig == "b") {
        int v = 0;
        ok = sd_bus_message_read_basic(m, 'b', &v) > 0;
        if (ok) out[name] = v != 0;
    } else if (sig == "s" || sig == "o") {
        const char* v = nullptr;
        ok = sd_bus_message_read_basic(m, sig[0], &v) > 0 && v != nullptr;
        if (ok) out[name] = std::string(v);
    } else if (sig == "n") {
        std::int16_t v = 0;
        ok = sd_bus_message_read_basic(m, 'n', &v) > 0;
        if (ok) out[name] = std::int64_t{v};
    } else if (sig == "q") {
        std::uint16_t v = 0;
        ok = sd_bus_message_read_basic(m, 'q', &v) > 0;
        if (ok) out[name] = std::int64_t{v};
    } else if (sig == "y") {
        std::uint8_t v = 0;
        ok = sd_bus_message_read_basic(m, 'y', &v) > 0;
        if (ok) out[name] = std::int64_t{v};
    } else if (sig == "i") {
        std::int32_t v = 0;
        ok = sd_bus_message_read_basic(m, 'i', &v) > 0;
        if (ok) out[name] = std::int64_t{v};
    } else if (sig == "u") {
        std::uint32_t v = 0;
        ok = sd_bus_message_read_basic(m, 'u', &v) > 0;
        if (ok) out[name] = std::int64_t{v};
    } else if (sig == "as") {
        std::vector<std::string> v;
        ok = readStringArray(m, v);
        if (ok) out[name] = std::move(v);
    } else {
        ok = sd_bus_message_skip(m, contents) >= 0;
    }
    if (!ok) return false;
    return sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

bool readStringArray(sd_bus_message* m, std::vector<std::string>& out) {
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s") <= 0) return false;
    for (;;) {
        const char* s = nullptr;
        const int r = sd_bus_message_read_basic(m, 's', &s);
        if (r < 0) return false;
        if (r == 0) break;
        out.emplace_back(s != nullptr ? s : "");
    }
    return sd_bus_message_exit_container(m) >= 0;
}

bool readProperties(sd_bus_message* m, Properties& out) {
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) return false;
    for (;;) {
        const int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r < 0) return false;
        if (r == 0) break;
        const char* name = nullptr;
        if (sd_bus_message_read_basic(m, 's', &name) <= 0 || name == nullptr) return false;
        if (!readVariant(m, name, out)) return false;
        if (sd_bus_message_exit_container(m) < 0) return false;
    }
    return sd_bus_message_exit_container(m) >= 0;
}

bool readInterfaces(sd_bus_message* m, Interfaces& out) {
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sa{sv}}") <= 0) return false;
    for (;;) {
        const int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sa{sv}");
        if (r < 0) return false;
        if (r == 0) break;
        const char* name = nullptr;
        if (sd_bus_message_read_basic(m, 's', &name) <= 0 || name == nullptr) return false;
        Properties props;
        if (!readProperties(m, props)) return false;
        out[name] = std::move(props);
        if (sd_bus_message_exit_container(m) < 0) return false;
    }
    return sd_bus_message_exit_container(m) >= 0;
}

bool readObjectTree(sd_bus_message* m, ObjectTree& out) {
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}") <= 0) return false;
    for (;;) {
        const int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}");
        if (r < 0) return false;
        if (r == 0) break;
        const char* path = nullptr;
        if (sd_bus_message_read_basic(m, 'o', &path) <= 0 || path == nullptr) return false;
        Interfaces ifaces;
        if (!readInterfaces(m, ifaces)) return false;
        out[path] = std::move(ifaces);
        if (sd_bus_message_exit_container(m) < 0) return false;
    }
    return sd_bus_message_exit_container(m) >= 0;
}

}  // namespace quill::platform::linux_host
