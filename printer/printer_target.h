#pragma once

// Which printer a run is for: a Bluetooth address, a fragment of its name,
// or (for printers whose address changes) either.

#include <optional>
#include <string>
#include <string_view>

namespace quill::printer {

struct PrinterTarget {
    // What messages call the printer.
    std::string label;
    // "AA:BB:CC:DD:EE:FF", upper case; a device with it matches.
    std::optional<std::string> address;
    // A device whose name holds it (or is held in it) matches; empty: none.
    std::string nameFragment;
    // Bytes per second its writes may not exceed, for a printer that drops
    // what it cannot take and says nothing; none: as fast as the link goes.
    std::optional<double> bytesPerSecond = std::nullopt;
    // Whether a spooled job may ask the printer for its state, where its
    // language is known: off for a printer that would print the questions.
    bool asksStatus = true;
};

// A pacing rate as a user gives it: a whole number of bytes per second,
// from 100 to 10,000,000 (slower would not print a ticket within any
// deadline; faster than any BLE link). nullopt for anything else.
std::optional<double> parseBytesPerSecond(std::string_view text);

// "AA:BB:CC:DD:EE:FF" in any case, as upper case; nullopt for anything else.
std::optional<std::string> parseBluetoothAddress(std::string_view text);

// A command-line device name: an address matches by address, any other
// text by name.
PrinterTarget targetFromArgument(const std::string& argument);

}  // namespace quill::printer
