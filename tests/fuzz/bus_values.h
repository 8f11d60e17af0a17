/*
 * Draws D-Bus types as small trees and writes values that match them into an sd-bus message. A
 * tree gives its own signature, which the container calls need before any content, and append()
 * walks the same tree, recursing into the parts while the string helpers fill the leaves. All
 * draws come from one shared provider, so their order is part of what an input means. After a
 * failed append a container may still be open, so the message must be dropped, not sent.
 */
#pragma once

// Well-formed D-Bus values of any type, drawn from the fuzzer's bytes and
// appended to a message: the shapes a peer may send where BlueZ's are
// expected.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <systemd/sd-bus.h>

#include "platform/linux/bus_reader.h"

namespace quill::fuzz {

// A D-Bus type: a basic type code, or 'a', 'v', '(' and '{' with their parts.
struct BusType {
    char code = 's';
    // signature() and append() index this unchecked: 'a' needs one part and '{' a key, then a
    // value.
    std::vector<BusType> parts;

    std::string signature() const {
        switch (code) {
            case 'a': return "a" + parts[0].signature();
            case '(': {
                std::string s = "(";
                for (const auto& p : parts) s += p.signature();
                return s + ")";
            }
            case '{': return "{" + parts[0].signature() + parts[1].signature() + "}";
            default: return std::string(1, code);
        }
    }
};

class BusValues {
public:
    // `strings` are the texts and `paths` the object paths the values favour.
    BusValues(FuzzedDataProvider& input, std::vector<std::string> strings, std::vector<std::string> paths)
        : input_(input), strings_(std::move(strings)), paths_(std::move(paths)) {}

    // Containers can be drawn at depths 0 to 2 only; from 3 on the range ends at 11, the last
    // basic code, so the recursion stops. With the input used up the draw is 0, a plain 'y'.
    BusType type(int depth = 0) {
        static constexpr char kBasic[] = {'y', 'b', 'n', 'q', 'i', 'u', 'x', 't', 'd', 's', 'o', 'g'};
        const int pick = input_.ConsumeIntegralInRange(0, depth >= 3 ? 11 : 16);
        if (pick < 12) return BusType{kBasic[pick], {}};
        switch (pick) {
            case 12: return BusType{'a', {type(depth + 1)}};
            // D-Bus allows only a basic type as a dictionary key, so the key comes from kBasic
            // while the value may nest.
            case 13: return BusType{'a', {BusType{'{', {BusType{input_.PickValueInArray(kBasic), {}}, type(depth + 1)}}}};
            case 14: {
                BusType t{'(', {}};
                for (int i = input_.ConsumeIntegralInRange(1, 3); i > 0; --i) t.parts.push_back(type(depth + 1));
                return t;
            }
            case 15: return BusType{'v', {}};
            default: return BusType{'a', {BusType{'s', {}}}};
        }
    }

    std::string text() {
        if (input_.ConsumeBool() && !strings_.empty()) return pick(strings_);
        // D-Bus strings end at a NUL.
        std::string s = input_.ConsumeRandomLengthString(40);
        // Cutting here keeps the string that append() reports equal to what sd-bus reads through
        // c_str().
        return s.substr(0, s.find('\0'));
    }

    std::string path() {
        // Seven draws in eight take a favoured path; the others build one, such as "/n7/n255", or
        // the root when no element is drawn.
        if (input_.ConsumeIntegralInRange(0, 7) != 0 && !paths_.empty()) return pick(paths_);
        std::string p;
        for (int i = input_.ConsumeIntegralInRange(0, 3); i > 0; --i) p += "/n" + std::to_string(input_.ConsumeIntegral<std::uint8_t>());
        return p.empty() ? "/" : p;
    }

    // Appends a value of type `t`; the value as this stack reads it when it
    // is one of the property types it knows. False when sd-bus refused it
    // (a string that is not valid UTF-8, say).
    bool append(sd_bus_message* m, const BusType& t, std::optional<platform::linux_host::PropertyValue>* read = nullptr) {
        using platform::linux_host::PropertyValue;
        // Always true, so it can end an && chain and record the value only after sd-bus took it.
        auto known = [&](PropertyValue v) {
            if (read != nullptr) *read = std::move(v);
            return true;
        };
        switch (t.code) {
            case 'y': { auto v = input_.ConsumeIntegral<std::uint8_t>(); return basic(m, 'y', &v) && known(std::int64_t{v}); }
            // sd-bus reads a 'b' through an int pointer, so a bool variable would be too small.
            case 'b': { int v = input_.ConsumeBool(); return basic(m, 'b', &v) && known(v != 0); }
            case 'n': { auto v = input_.ConsumeIntegral<std::int16_t>(); return basic(m, 'n', &v) && known(std::int64_t{v}); }
            case 'q': { auto v = input_.ConsumeIntegral<std::uint16_t>(); return basic(m, 'q', &v) && known(std::int64_t{v}); }
            case 'i': { auto v = input_.ConsumeIntegral<std::int32_t>(); return basic(m, 'i', &v) && known(std::int64_t{v}); }
            case 'u': { auto v = input_.ConsumeIntegral<std::uint32_t>(); return basic(m, 'u', &v) && known(std::int64_t{v}); }
            // Types without known() still succeed but leave *read as it was, here the 64-bit
            // integers and the double.
            case 'x': { auto v = input_.ConsumeIntegral<std::int64_t>(); return basic(m, 'x', &v); }
            case 't': { auto v = input_.ConsumeIntegral<std::uint64_t>(); return basic(m, 't', &v); }
            case 'd': { auto v = input_.ConsumeFloatingPoint<double>(); return basic(m, 'd', &v); }
            case 's': { auto v = text(); return basic(m, 's', v.c_str()) && known(v); }
            case 'o': { auto v = path(); return basic(m, 'o', v.c_str()) && known(v); }
            case 'g': { const char* v = input_.ConsumeBool() ? "a{sv}" : "s"; return basic(m, 'g', v); }
            case 'v': {
                // D-Bus allows 64 levels of nesting; a bus would refuse more.
                const BusType inner = type(variants_ >= 8 ? 3 : 2);
                // With eight variants already open, inner was drawn at depth 3 and is basic, so
                // the ninth is the innermost.
                ++variants_;
                const bool ok = sd_bus_message_open_container(m, 'v', inner.signature().c_str()) >= 0 &&
                                append(m, inner) && sd_bus_message_close_container(m) >= 0;
                // Reached on failure too, as ok holds the outcome; otherwise a refused value would
                // lower the limit for later ones.
                --variants_;
                return ok;
            }
            case '(': {
                // sd-bus wants a struct's contents without the parentheses: "(su)" is opened with
                // "su".
                const std::string contents = t.signature().substr(1, t.signature().size() - 2);
                if (sd_bus_message_open_container(m, 'r', contents.c_str()) < 0) return false;
                for (const auto& p : t.parts) {
                    if (!append(m, p)) return false;
                }
                return sd_bus_message_close_container(m) >= 0;
            }
            case 'a': {
                const BusType& element = t.parts[0];
                const std::string sig = element.signature();
                if (sd_bus_message_open_container(m, 'a', sig.c_str()) < 0) return false;
                std::vector<std::string> strings;
                std::vector<std::uint8_t> bytes;
                for (int i = input_.ConsumeIntegralInRange(0, 4); i > 0; --i) {
                    std::optional<PropertyValue> item;
                    if (element.code == '{') {
                        if (sd_bus_message_open_container(m, 'e', sig.substr(1, sig.size() - 2).c_str()) < 0 ||
                            !append(m, element.parts[0]) || !append(m, element.parts[1]) ||
                            sd_bus_message_close_container(m) < 0)
                            return false;
                    } else if (!append(m, element, &item)) {
                        return false;
                    }
                    // item is set here, because append() ends in known() for each 's' and 'y' it
                    // accepts.
                    if (element.code == 's') strings.push_back(std::get<std::string>(*item));
                    if (element.code == 'y') bytes.push_back(static_cast<std::uint8_t>(std::get<std::int64_t>(*item)));
                }
                if (sd_bus_message_close_container(m) < 0) return false;
                // An empty array is reported as well; one whose elements are neither 'y' nor 's'
                // leaves *read untouched.
                if (element.code == 'y') return known(bytes);
                return element.code != 's' || known(strings);
            }
            default: return false;
        }
    }

    // The list must not be empty, or size() - 1 wraps round to the largest size_t. The reference
    // points into the list.
    const std::string& pick(const std::vector<std::string>& from) {
        return from[input_.ConsumeIntegralInRange<std::size_t>(0, from.size() - 1)];
    }

private:
    static bool basic(sd_bus_message* m, char code, const void* value) {
        return sd_bus_message_append_basic(m, code, value) >= 0;
    }

    FuzzedDataProvider& input_;
    std::vector<std::string> strings_;
    std::vector<std::string> paths_;
    int variants_ = 0;  // variants open around the value being appended
};

}  // namespace quill::fuzz
