#pragma once

// Where a job's bytes go once PAPPL has written them all to the device: the
// quillpost:// device keeps them and delivers the job whole at its end.

#include <cstddef>

#include <pappl/pappl.h>

#include "delivery/device_uri.h"
#include "delivery/job_file.h"

namespace quill::printer_app {

inline constexpr const char* kDeviceScheme = delivery::kScheme;

// The most a job may hand the device, as the command line caps a payload
// file: no link moves more in a job's time, and the device holds it all
// until the job's end.
using delivery::kMaxJobBytes;

// The device data of every quillpost:// device (papplDeviceGetData).
class JobSink {
public:
    virtual ~JobSink() = default;
    // The job will write about this many bytes (a raw job's file size), so
    // that they are held once, not grown into.
    virtual void expect(std::size_t bytes) = 0;
    // The job's pages print at a paper speed whose raster is this many
    // bytes a second: they are sent no faster (nor faster than the device
    // URI's rate=).
    virtual void paceAt(double bytesPerSecond) = 0;
    // Delivers what the job wrote; false (the job aborts) when it could not.
    virtual bool deliver(pappl_job_t* job) = 0;
    // Drops what the job wrote: it ends without printing (cancelled, failed),
    // and the next job on the device must not begin with its bytes.
    virtual void abandon(pappl_job_t* job) = 0;
};

}  // namespace quill::printer_app
