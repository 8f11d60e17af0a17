/*
 * Turns D-Bus messages into nested maps by moving the message's own read cursor. readObjectTree,
 * readInterfaces and readProperties each hand readDictionary a callback for the value, so the
 * calls nest as the signature does, down to readVariant. They share the one cursor in m, so a
 * container has to be read to its end and exited before the next entry. What was read before a
 * failure stays in out.
 */
#include "platform/linux/bus_reader.h"

#include <cstring>

namespace quill::platform::linux_host {
namespace {

// Reads one integer of the D-Bus type `type` into `out` as a 64-bit value.
template <typename Integer>
bool readInteger(sd_bus_message* m, char type, const std::string& name, Properties& out) {
    Integer v = 0;
    if (sd_bus_message_read_basic(m, type, &v) <= 0) return false;
    // Braces reject a narrowing conversion at compile time, so the integer types used here all
    // fit: a 'u' of 4294967295 stays positive.
    out[name] = std::int64_t{v};
    return true;
}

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
        ok = readInteger<std::int16_t>(m, 'n', name, out);
    } else if (sig == "q") {
        ok = readInteger<std::uint16_t>(m, 'q', name, out);
    } else if (sig == "y") {
        ok = readInteger<std::uint8_t>(m, 'y', name, out);
    } else if (sig == "i") {
        ok = readInteger<std::int32_t>(m, 'i', name, out);
    } else if (sig == "u") {
        ok = readInteger<std::uint32_t>(m, 'u', name, out);
    } else if (sig == "as") {
        std::vector<std::string> v;
        ok = readStringArray(m, v);
        if (ok) out[name] = std::move(v);
    } else if (sig == "ay") {
        const void* bytes = nullptr;
        std::size_t size = 0;
        ok = sd_bus_message_read_array(m, 'y', &bytes, &size) >= 0;
        if (ok) {
            const auto* first = static_cast<const std::uint8_t*>(bytes);
            // The array's memory belongs to the message, so the bytes are copied; an empty array
            // builds nothing from its pointer.
            out[name] = size == 0 ? std::vector<std::uint8_t>() : std::vector<std::uint8_t>(first, first + size);
        }
    } else {
        // Moves the cursor past the value, since exiting a variant with unread contents fails. No
        // entry is made, so property() finds nothing under this name.
        ok = sd_bus_message_skip(m, contents) >= 0;
    }
    if (!ok) return false;
    return sd_bus_message_exit_container(m) >= 0;
}

// Reads a dictionary a{K...} entry by entry; `readValue` reads what follows
// each key (a string or an object path) inside its entry.
template <typename ReadValue>
bool readDictionary(sd_bus_message* m, char keyType, const std::string& entrySignature, ReadValue readValue) {
    // With entrySignature "sv" the array is entered as "{sv}" and each entry as "sv".
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, ("{" + entrySignature + "}").c_str()) <= 0) return false;
    for (;;) {
        const int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, entrySignature.c_str());
        if (r < 0) return false;
        // Zero is the normal end of the array; an empty dictionary gets here at once.
        if (r == 0) break;
        const char* key = nullptr;
        if (sd_bus_message_read_basic(m, keyType, &key) <= 0 || key == nullptr) return false;
        if (!readValue(key)) return false;
        if (sd_bus_message_exit_container(m) < 0) return false;
    }
    return sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

// Appends to out without clearing it; a null string becomes an empty one.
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
    return readDictionary(m, 's', "sv", [&](const char* name) { return readVariant(m, name, out); });
}

bool readInterfaces(sd_bus_message* m, Interfaces& out) {
    return readDictionary(m, 's', "sa{sv}", [&](const char* name) { return readProperties(m, out[name]); });
}

bool readObjectTree(sd_bus_message* m, ObjectTree& out) {
    // out[path] makes the entry before its interfaces are read, so an object without interfaces
    // still appears, with an empty map.
    return readDictionary(m, 'o', "oa{sa{sv}}", [&](const char* path) { return readInterfaces(m, out[path]); });
}

}  // namespace quill::platform::linux_host
