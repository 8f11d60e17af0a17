#pragma once

// GATT services and characteristics as BlueZ's objects.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bluetooth.h"

namespace quill::platform::linux_host {

class BluezCharacteristic final : public Characteristic {
public:
    BluezCharacteristic(std::string path, Uuid uuid, std::uint32_t properties, bool signsWrites)
        : path_(std::move(path)), uuid_(uuid), properties_(properties), signsWrites_(signsWrites) {}
    Uuid uuid() const override { return uuid_; }
    std::uint32_t properties() const override { return properties_; }
    const std::string& path() const { return path_; }
    // Flagged "authenticated-signed-writes": on an unencrypted link
    // bluetoothd signs its write commands, which can fail without a word
    // when they come through a write channel.
    bool signsWrites() const { return signsWrites_; }

private:
    std::string path_;
    Uuid uuid_;
    std::uint32_t properties_;
    bool signsWrites_;
};

class BluezService final : public Service {
public:
    BluezService(std::string path, Uuid uuid) : path_(std::move(path)), uuid_(uuid) {}
    Uuid uuid() const override { return uuid_; }
    std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const override {
        return characteristics_;
    }
    const std::string& path() const { return path_; }
    void setCharacteristics(std::vector<std::shared_ptr<Characteristic>> list) { characteristics_ = std::move(list); }

private:
    std::string path_;
    Uuid uuid_;
    std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics_;
};

}  // namespace quill::platform::linux_host
