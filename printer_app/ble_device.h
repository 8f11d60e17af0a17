#pragma once

// The quillpost://AABBCCDDEEFF device scheme on BlueZ: listing scans for BLE
// printers as the CUPS backend's discovery does; a job's bytes are kept and
// delivered whole at its end as the backend delivers them.

namespace quill::printer_app {

// Registers the scheme with PAPPL (papplDeviceAddScheme); once, before the
// system or any device command runs.
void addBleDeviceScheme();

}  // namespace quill::printer_app
