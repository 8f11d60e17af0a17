#include "printer_app/png_filter.h"

#include <csetjmp>
#include <cstdint>
#include <cstring>

#include <png.h>


namespace quill::printer_app {

namespace {

// The state of one decode. libpng leaves readPng by longjmp on an error, so
// everything that must survive that lives here, not in readPng's frame.
struct Decode {
    std::FILE* file = nullptr;
    ImageLimits limits;
    PngWarningSink warn = nullptr;
    void* context = nullptr;
    int warnings = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    unsigned char* pixels = nullptr;
    png_bytep* rows = nullptr;
    int width = 0;
    int height = 0;
    int depth = 0;
    int ppi = 0;
    ImageError error = ImageError::none;
    char message[sizeof(DecodedImage::message)] = {};
};

void fail(Decode* d, ImageError error, const char* message) {
    d->error = error;
    std::snprintf(d->message, sizeof d->message, "%s", message);
}

// libpng's error: the first is kept, and the decode leaves at once. Nothing
// in libpng runs after it but png_destroy_read_struct, which raises none.
void onPngError(png_structp png, png_const_charp message) {
    auto* d = static_cast<Decode*>(png_get_error_ptr(png));
    if (d->error == ImageError::none) fail(d, ImageError::corrupt, message != nullptr ? message : "libpng error");
    png_longjmp(png, 1);
}

void onPngWarning(png_structp png, png_const_charp message) {
    auto* d = static_cast<Decode*>(png_get_error_ptr(png));
    if (d->warnings < kMaxPngWarnings && d->warn != nullptr) d->warn(d->context, message != nullptr ? message : "");
    if (d->warnings <= kMaxPngWarnings) ++d->warnings;
}

// Its frame holds nothing with a destructor: libpng's longjmp lands on the
// setjmp here. The transforms are those of PAPPL 1.3.1's filter, with
// grey below 8 bits and the blend over white mended.
bool readPng(Decode* d) {
    if (setjmp(png_jmpbuf(d->png))) return false;
    png_init_io(d->png, d->file);
#if defined(PNG_SKIP_sRGB_CHECK_PROFILE) && defined(PNG_SET_OPTION_SUPPORTED)
    png_set_option(d->png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
#endif
    png_read_info(d->png, d->info);  // the chunks up to the first IDAT only

    const png_uint_32 width = png_get_image_width(d->png, d->info);
    const png_uint_32 height = png_get_image_height(d->png, d->info);
    int colorType = png_get_color_type(d->png, d->info);
    const int depth = (colorType & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
    // Each bound on its own, then the product in 64 bits: width and height
    // are below 2^31 each (libpng's own check), so it cannot overflow.
    const std::uint64_t bytes = std::uint64_t{width} * height * static_cast<unsigned>(depth);
    auto within = [](png_uint_32 value, int limit) { return limit > 0 && value <= static_cast<png_uint_32>(limit); };
    if (width < 1 || height < 1 || !within(width, d->limits.maxWidth) || !within(height, d->limits.maxHeight) ||
        bytes > d->limits.maxBytes) {
        d->error = ImageError::tooLarge;
        std::snprintf(d->message, sizeof d->message,
                      "%lux%lu pixels, over the limit of %dx%d pixels and %zu bytes decoded",
                      static_cast<unsigned long>(width), static_cast<unsigned long>(height), d->limits.maxWidth,
                      d->limits.maxHeight, d->limits.maxBytes);
        return false;
    }
    const png_uint_32 xdpi = png_get_x_pixels_per_inch(d->png, d->info);
    if (xdpi != png_get_y_pixels_per_inch(d->png, d->info)) {
        fail(d, ImageError::unprintable, "its pixels are not square");
        return false;
    }

    if (png_get_valid(d->png, d->info, PNG_INFO_tRNS) != 0) {
        png_set_tRNS_to_alpha(d->png);
        colorType |= PNG_COLOR_MASK_ALPHA;
    }
    if (png_get_bit_depth(d->png, d->info) > 8) png_set_scale_16(d->png);
    if (png_get_bit_depth(d->png, d->info) < 8) {
        png_set_packing(d->png);
        // Grey of 1, 2 or 4 bits to 0-255 (packing alone leaves 0-1, 0-3,
        // 0-15: a black and white PNG printed black).
        if ((colorType & PNG_COLOR_MASK_PALETTE) == 0) png_set_expand_gray_1_2_4_to_8(d->png);
    }
    if ((colorType & PNG_COLOR_MASK_PALETTE) != 0) png_set_palette_to_rgb(d->png);
    // White in the samples' depth before the 16 to 8 scaling, grey too:
    // PAPPL's filter gave 65535 for 8-bit samples, which overflowed the
    // blend of a half-transparent pixel, and left the grey unset.
    const png_uint_16 full = png_get_bit_depth(d->png, d->info) > 8 ? 65535 : 255;
    png_color_16 white{};
    white.red = white.green = white.blue = white.gray = full;
    png_set_background(d->png, &white, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1);
    const int passes = png_set_interlace_handling(d->png);
    png_read_update_info(d->png, d->info);
    // The rows libpng will write must be the ones allocated below.
    const std::size_t rowBytes = std::size_t{width} * static_cast<unsigned>(depth);
    if (png_get_rowbytes(d->png, d->info) != rowBytes) {
        fail(d, ImageError::corrupt, "unexpected pixel layout after conversion");
        return false;
    }

    d->pixels = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(bytes), 1));
    d->rows = static_cast<png_bytep*>(std::calloc(height, sizeof(png_bytep)));
    if (d->pixels == nullptr || d->rows == nullptr) {
        fail(d, ImageError::noMemory, "not enough memory for the decoded image");
        return false;
    }
    for (png_uint_32 y = 0; y < height; ++y) d->rows[y] = d->pixels + std::size_t{y} * rowBytes;
    for (int pass = 0; pass < passes; ++pass) png_read_rows(d->png, d->rows, nullptr, height);
    // No png_read_end: the pixels are all there, and what follows them
    // (text chunks, IEND) is not printed.

    d->width = static_cast<int>(width);
    d->height = static_cast<int>(height);
    d->depth = depth;
    d->ppi = static_cast<int>(xdpi);
    return true;
}

void logPngWarning(void* context, const char* message) {
    papplLogJob(static_cast<pappl_job_t*>(context), PAPPL_LOGLEVEL_WARN, "PNG: %s", message);
}

}  // namespace

DecodedImage decodePng(std::FILE* file, const ImageLimits& limits, PngWarningSink warn, void* context) noexcept {
    DecodedImage out;
    Decode d;
    d.file = file;
    d.limits = limits;
    d.warn = warn;
    d.context = context;
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, onPngError, onPngWarning);
    if (d.png != nullptr) d.info = png_create_info_struct(d.png);
    if (d.info == nullptr) fail(&d, ImageError::noMemory, "not enough memory for libpng");
    const bool read = d.info != nullptr && readPng(&d);
    png_destroy_read_struct(&d.png, &d.info, nullptr);
    std::free(d.rows);
    if (!read) {
        std::free(d.pixels);
        out.error = d.error;
        std::memcpy(out.message, d.message, sizeof out.message);
        return out;
    }
    out.pixels.reset(d.pixels);
    out.width = d.width;
    out.height = d.height;
    out.depth = d.depth;
    out.ppi = d.ppi;
    return out;
}

bool filterPng(pappl_job_t* job, pappl_device_t* device, void*) {
    std::FILE* file = openImageDocument(job, "PNG");
    if (file == nullptr) return false;
    const DecodedImage image = decodePng(file, imageLimitsOf(job), logPngWarning, job);
    std::fclose(file);
    if (image.error != ImageError::none)
        return abortImageJob(job, "PNG", image, "The PNG image has pixels that are not square, which cannot be printed.",
                             image.message);

    papplLogJob(job, PAPPL_LOGLEVEL_INFO, "PNG image dimensions are %dx%dx%d, resolution %d ppi", image.width,
                image.height, image.depth, image.ppi);
    pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, image.depth == 3);
    if (options == nullptr) {
        DecodedImage noOptions;
        noOptions.error = ImageError::noMemory;
        std::strncpy(noOptions.message, "no print options", sizeof noOptions.message - 1);
        return abortImageJob(job, "PNG", noOptions, "", "");
    }
    const bool printed = papplJobFilterImage(job, device, options, image.pixels.get(), image.width, image.height,
                                             image.depth, image.ppi, false);
    papplJobDeletePrintOptions(options);
    return printed;
}

void addPngFilter(pappl_system_t* system) { addImageFilter(system, "image/png", filterPng); }

}  // namespace quill::printer_app
