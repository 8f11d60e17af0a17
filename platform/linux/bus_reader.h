#pragma once

// Reading BlueZ's property dictionaries defensively: a value whose type is
// not the expected one is skipped, and a message that cannot be read counts
// as carrying nothing.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <systemd/sd-bus.h>

namespace quill::platform::linux_host {

// The property types this stack reads: b; s and o; n, q, y, i, u; as; ay.
using PropertyValue =
    std::variant<bool, std::string, std::int64_t, std::vector<std::string>, std::vector<std::uint8_t>>;
using Properties = std::map<std::string, PropertyValue>;
using Interfaces = std::map<std::string, Properties>;
using ObjectTree = std::map<std::string, Interfaces>;

// a{sv}
bool readProperties(sd_bus_message* m, Properties& out);
// a{sa{sv}}
bool readInterfaces(sd_bus_message* m, Interfaces& out);
// a{oa{sa{sv}}}
bool readObjectTree(sd_bus_message* m, ObjectTree& out);
// as
bool readStringArray(sd_bus_message* m, std::vector<std::string>& out);

template <typename T>
const T* property(const Properties& props, const std::string& name) {
    auto it = props.find(name);
    if (it == props.end()) return nullptr;
    return std::get_if<T>(&it->second);
}

}  // namespace quill::platform::linux_host
