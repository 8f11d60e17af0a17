#pragma once

// PAPPL's raster and raw callbacks for every driver of printer_app/drivers.h:
// lines into a RasterJob, its bytes to the device, and at the job's end the
// device's delivery (printer_app/job_sink.h). Each returns false, aborting
// the job, on a failure it has logged.

#include <pappl/pappl.h>

namespace quill::printer_app {

bool startRasterJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
bool startRasterPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page);
bool writeRasterLine(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned y,
                     const unsigned char* line);
bool endRasterPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device, unsigned page);
bool endRasterJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);
// A job in the printer's own language, to the device byte for byte.
bool printRawFile(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device);

}  // namespace quill::printer_app
