#pragma once

// What the PNG and JPEG filters share: the decoded picture and why a
// decode failed, the system's image limits, and the job's end when it did.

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
    corrupt,      // not of its format, damaged or cut short
    tooLarge,     // over a limit, refused before any allocation
    unprintable,  // a valid image PAPPL's image path cannot place (non-square pixels)
    noMemory,
};

struct FreeDeleter {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
};

struct DecodedImage {
    // Rows top to bottom, `depth` bytes a pixel: grey, or sRGB, made as
    // PAPPL's own filters make them, so a valid file prints as it did.
    std::unique_ptr<unsigned char, FreeDeleter> pixels;
    int width = 0;
    int height = 0;
    int depth = 0;
    int ppi = 0;  // 0 when the file does not say
    ImageError error = ImageError::none;
    char message[200] = {};  // why, when error is not none
};

// The limits of the job's system.
ImageLimits imageLimitsOf(pappl_job_t* job);

// The job's document, open for reading; nullptr, the job aborted with a
// message naming `kind` ("PNG", "JPEG"), when it cannot be opened.
std::FILE* openImageDocument(pappl_job_t* job, const char* kind);

// Ends the job whose decode failed (image.error is not none): its reason,
// a message naming `kind`, and one line in its log. An unprintable image
// gets `unprintableMessage`, logged with `unprintableDetail`. False, as
// the filter returns.
bool abortImageJob(pappl_job_t* job, const char* kind, const DecodedImage& image, const char* unprintableMessage,
                   const char* unprintableDetail);

// Registers `filter` from `mimeType` to each driver's format, which PAPPL
// looks up before its own filter from `mimeType` to image/pwg-raster.
void addImageFilter(pappl_system_t* system, const char* mimeType, pappl_mime_filter_cb_t filter);

}  // namespace quill::printer_app
