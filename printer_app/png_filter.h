#pragma once

// PNG documents, decoded here and printed through PAPPL's image path.
// PAPPL 1.3.1's own PNG filter calls png_read_end after a libpng error,
// which raises the error again: a truncated or damaged file spins its job
// for good. This one stops at the first error, checks the image's size
// against the system's limits before allocating anything, and ends the job
// with a message.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <pappl/pappl.h>

namespace quill::printer_app {

// What a decode may allocate: papplSystemGetMaxImageSize's values.
struct ImageLimits {
    std::size_t maxBytes = 0;  // decoded pixels, 1 (grey) or 3 (RGB) bytes each
    int maxWidth = 0;
    int maxHeight = 0;
};

enum class ImageError {
    none,
    corrupt,      // not a PNG, damaged or cut short
    tooLarge,     // over a limit, refused before any allocation
    unprintable,  // a valid image PAPPL's image path cannot place (non-square pixels)
    noMemory,
};

struct FreeDeleter {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
};

struct DecodedImage {
    // Rows top to bottom, `depth` bytes a pixel: grey, or sRGB. Alpha is
    // composited over white, 16-bit samples scaled to 8, palettes expanded,
    // as PAPPL's filter does, so a valid PNG prints as it did.
    std::unique_ptr<unsigned char, FreeDeleter> pixels;
    int width = 0;
    int height = 0;
    int depth = 0;
    int ppi = 0;  // 0 when the file does not say
    ImageError error = ImageError::none;
    char message[200] = {};  // why, when error is not none
};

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
