#pragma once

// JPEG documents, decoded here and printed through PAPPL's image path.
// PAPPL 1.3.1's own JPEG filter takes libjpeg's warnings as libjpeg does:
// a file cut short or with damaged data decodes with its missing part
// grey, and is printed as if whole. This one counts any warning as a
// damaged document, checks the image's size against the system's limits
// before allocating anything, and ends the job with a message.

#include <cstdio>

#include <pappl/pappl.h>

#include "printer_app/image_document.h"

namespace quill::printer_app {

// The samples a pixel of the decoded image has, given the file's
// components: 1 (grey) or 3 (RGB); anything else ends the decode with
// noMemory (the print options could not be made). Without one, a grey
// file decodes grey and any other RGB.
using JpegOutputChoice = int (*)(void* context, int components);

// A progressive file may hold any number of scans, each going over the
// whole image; more than this is taken as damage, not decoded for minutes.
inline constexpr int kMaxJpegScans = 500;

// Decodes the JPEG read from `file` within `limits`. The result's depth is
// the chosen output's; ppi is 0 when the file does not say.
DecodedImage decodeJpeg(std::FILE* file, const ImageLimits& limits, JpegOutputChoice choose = nullptr,
                        void* context = nullptr) noexcept;

// PAPPL's filter callback (pappl_mime_filter_cb_t): the job's JPEG to the
// driver's raster callbacks. A failure aborts the job with a message.
bool filterJpeg(pappl_job_t* job, pappl_device_t* device, void* data);

// Registers filterJpeg from image/jpeg to each driver's format, which PAPPL
// looks up before its own image/jpeg to image/pwg-raster filter.
void addJpegFilter(pappl_system_t* system);

}  // namespace quill::printer_app
