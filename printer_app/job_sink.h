#pragma once

// Where a job's bytes go once PAPPL has written them all to the device: the
// quillpost:// device keeps them and delivers the job whole at its end.

#include <pappl/pappl.h>

namespace quill::printer_app {

inline constexpr const char* kDeviceScheme = "quillpost";

// The device data of every quillpost:// device (papplDeviceGetData).
class JobSink {
public:
    virtual ~JobSink() = default;
    // Delivers what the job wrote; false (the job aborts) when it could not.
    virtual bool deliver(pappl_job_t* job) = 0;
    // Drops what the job wrote: it ends without printing (cancelled, failed),
    // and the next job on the device must not begin with its bytes.
    virtual void abandon(pappl_job_t* job) = 0;
};

}  // namespace quill::printer_app
