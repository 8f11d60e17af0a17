#pragma once

// The quillpost://AABBCCDDEEFF device scheme on BlueZ: listing scans for BLE
// printers, and a job's bytes are kept and delivered whole at its end, both
// by the delivery layer the CUPS backend uses too.

namespace quill::printer_app {

// Registers the scheme with PAPPL (papplDeviceAddScheme); once, before the
// system or any device command runs.
void addBleDeviceScheme();

}  // namespace quill::printer_app
