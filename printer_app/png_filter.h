#pragma once

// PNG documents, decoded here and printed through PAPPL's image path.
// PAPPL 1.3.1's own PNG filter calls png_read_end after a libpng error,
// which raises the error again: a truncated or damaged file spins its job
// for good. This one stops at the first error, checks the image's size
// against the system's limits before allocating anything, and ends the job
// with a message.

#include <cstdio>

#include <pappl/pappl.h>

#include "printer_app/image_document.h"

namespace quill::printer_app {

// libpng's warnings go here, at most kMaxPngWarnings a decode; a file made
// of damaged ancillary chunks would otherwise fill the log.
using PngWarningSink = void (*)(void* context, const char* message);
inline constexpr int kMaxPngWarnings = 5;

// Decodes the PNG read from `file` within `limits`.
DecodedImage decodePng(std::FILE* file, const ImageLimits& limits, PngWarningSink warn = nullptr,
                       void* context = nullptr) noexcept;

// PAPPL's filter callback (pappl_mime_filter_cb_t): the job's PNG to the
// driver's raster callbacks. A failure aborts the job with a message.
bool filterPng(pappl_job_t* job, pappl_device_t* device, void* data);

// Registers filterPng from image/png to each driver's format, which PAPPL
// looks up before its own image/png to image/pwg-raster filter.
void addPngFilter(pappl_system_t* system);

}  // namespace quill::printer_app
