#include "printer_app/jpeg_filter.h"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>


namespace quill::printer_app {

namespace {

struct Decode;

// libjpeg's error manager, first, so that the err pointer libjpeg hands
// back is this; the jump is where an error or a warning leaves the decode.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    Decode* decode;
};

// The state of one decode. libjpeg leaves readJpeg by longjmp, so
// everything that must survive that lives here, not in readJpeg's frame.
struct Decode {
    std::FILE* file = nullptr;
    ImageLimits limits;
    JpegOutputChoice choose = nullptr;
    void* context = nullptr;
    jpeg_decompress_struct info{};
    ErrorManager err{};
    jpeg_progress_mgr progress{};
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    int depth = 0;
    int ppi = 0;
    ImageError error = ImageError::none;
    char message[sizeof(DecodedImage::message)] = {};
};

void fail(Decode* d, ImageError error, const char* message) {
    if (d->error != ImageError::none) return;  // the first reason is kept
    d->error = error;
    std::snprintf(d->message, sizeof d->message, "%s", message);
}

[[noreturn]] void leave(j_common_ptr common) {
    auto* err = reinterpret_cast<ErrorManager*>(common->err);
    char text[JMSG_LENGTH_MAX] = {};
    (*common->err->format_message)(common, text);
    // A colour space libjpeg cannot turn into grey or RGB (CMYK, YCCK) is a
    // valid file this path cannot print, not a damaged one.
    if (common->err->msg_code == JERR_CONVERSION_NOTIMPL)
        fail(err->decode, ImageError::unprintable, "its colours are neither grey nor RGB (CMYK or YCCK)");
    else
        fail(err->decode, ImageError::corrupt, text);
    std::longjmp(err->jump, 1);
}

void onJpegError(j_common_ptr common) { leave(common); }

// Level -1 is a warning: corrupt data, or the file ending before the image
// does, where libjpeg would go on and fill the rest grey. Either is a
// damaged document. Other levels are traces, not shown.
void onJpegMessage(j_common_ptr common, int level) {
    if (level < 0) leave(common);
}

void onJpegProgress(j_common_ptr common) {
    const auto* info = reinterpret_cast<j_decompress_ptr>(common);
    if (info->input_scan_number <= kMaxJpegScans) return;
    auto* err = reinterpret_cast<ErrorManager*>(common->err);
    char text[80];
    std::snprintf(text, sizeof text, "more than %d scans", kMaxJpegScans);
    fail(err->decode, ImageError::corrupt, text);
    std::longjmp(err->jump, 1);
}

// Its frame holds nothing with a destructor: libjpeg's errors land on the
// setjmp here. The output is PAPPL 1.3.1's filter's: grey or RGB as
// chosen, full size, no quantizing.
bool readJpeg(Decode* d) {
    if (setjmp(d->err.jump)) return false;
    jpeg_create_decompress(&d->info);
    d->progress.progress_monitor = onJpegProgress;
    d->info.progress = &d->progress;
    jpeg_stdio_src(&d->info, d->file);
    jpeg_read_header(&d->info, TRUE);

    const int components = d->info.num_components;
    const int depth = d->choose != nullptr ? d->choose(d->context, components) : (components > 1 ? 3 : 1);
    if (depth != 1 && depth != 3) {
        fail(d, ImageError::noMemory, "no print options for the image");
        return false;
    }
    d->info.quantize_colors = FALSE;
    d->info.out_color_space = depth == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_calc_output_dimensions(&d->info);

    const JDIMENSION width = d->info.output_width;
    const JDIMENSION height = d->info.output_height;
    // Each bound on its own, then the product in 64 bits: libjpeg keeps
    // width and height below 2^16, so it cannot overflow.
    const std::uint64_t bytes = std::uint64_t{width} * height * static_cast<unsigned>(d->info.output_components);
    auto within = [](JDIMENSION value, int limit) { return limit > 0 && value <= static_cast<JDIMENSION>(limit); };
    if (d->info.output_components != depth || width < 1 || height < 1 || !within(width, d->limits.maxWidth) ||
        !within(height, d->limits.maxHeight) || bytes > d->limits.maxBytes) {
        d->error = ImageError::tooLarge;
        std::snprintf(d->message, sizeof d->message,
                      "%ux%u pixels, over the limit of %dx%d pixels and %zu bytes decoded", width, height,
                      d->limits.maxWidth, d->limits.maxHeight, d->limits.maxBytes);
        return false;
    }
    int xdpi = 0, ydpi = 0;
    if (d->info.density_unit == 1) {
        xdpi = d->info.X_density;
        ydpi = d->info.Y_density;
    } else if (d->info.density_unit == 2) {  // per centimetre
        xdpi = d->info.X_density * 254 / 100;
        ydpi = d->info.Y_density * 254 / 100;
    }
    if (xdpi != ydpi) {
        fail(d, ImageError::unprintable, "its pixels are not square");
        return false;
    }

    // Before the pixels are allocated: a progressive file is read whole
    // here, and a colour space with no conversion is refused.
    jpeg_start_decompress(&d->info);
    const std::size_t rowBytes = std::size_t{width} * static_cast<unsigned>(depth);
    d->pixels = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(bytes)));
    if (d->pixels == nullptr) {
        fail(d, ImageError::noMemory, "not enough memory for the decoded image");
        return false;
    }
    while (d->info.output_scanline < height) {
        JSAMPROW row = d->pixels + std::size_t{d->info.output_scanline} * rowBytes;
        // A stdio source never suspends: no line read would loop for good.
        if (jpeg_read_scanlines(&d->info, &row, 1) != 1) {
            fail(d, ImageError::corrupt, "no scanline read");
            return false;
        }
    }
    // Reads up to the end marker: a file cut short after its last line
    // warns here.
    jpeg_finish_decompress(&d->info);

    d->width = static_cast<int>(width);
    d->height = static_cast<int>(height);
    d->depth = depth;
    d->ppi = xdpi;
    return true;
}

struct FilterContext {
    pappl_job_t* job = nullptr;
    pappl_pr_options_t* options = nullptr;
};

// As PAPPL's filter: the options asked for colour when the file has it,
// and the pixels made to match the colours the options print.
int chooseOutput(void* context, int components) {
    auto* c = static_cast<FilterContext*>(context);
    c->options = papplJobCreatePrintOptions(c->job, 1, components > 1);
    if (c->options == nullptr) return 0;
    return c->options->header.cupsNumColors == 1 ? 1 : 3;
}

}  // namespace

DecodedImage decodeJpeg(std::FILE* file, const ImageLimits& limits, JpegOutputChoice choose, void* context) noexcept {
    DecodedImage out;
    Decode d;
    d.file = file;
    d.limits = limits;
    d.choose = choose;
    d.context = context;
    d.info.err = jpeg_std_error(&d.err.pub);
    d.err.pub.error_exit = onJpegError;
    d.err.pub.emit_message = onJpegMessage;
    d.err.decode = &d;
    const bool read = readJpeg(&d);
    jpeg_destroy_decompress(&d.info);  // also after a failed create: it frees what there is
    if (!read) {
        std::free(d.pixels);
        out.error = d.error != ImageError::none ? d.error : ImageError::corrupt;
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

bool filterJpeg(pappl_job_t* job, pappl_device_t* device, void*) {
    std::FILE* file = openImageDocument(job, "JPEG");
    if (file == nullptr) return false;
    FilterContext context;
    context.job = job;
    const DecodedImage image = decodeJpeg(file, imageLimitsOf(job), chooseOutput, &context);
    std::fclose(file);

    bool printed = false;
    if (image.error == ImageError::none) {
        papplLogJob(job, PAPPL_LOGLEVEL_INFO, "JPEG image dimensions are %dx%dx%d, resolution %d dpi", image.width,
                    image.height, image.depth, image.ppi);
        printed = papplJobFilterImage(job, device, context.options, image.pixels.get(), image.width, image.height,
                                      image.depth, image.ppi, true);
    } else {
        char unprintable[sizeof image.message + 40];
        std::snprintf(unprintable, sizeof unprintable, "The JPEG image cannot be printed: %s.", image.message);
        abortImageJob(job, "JPEG", image, unprintable, "unprintable");
    }
    papplJobDeletePrintOptions(context.options);
    return printed;
}

void addJpegFilter(pappl_system_t* system) { addImageFilter(system, "image/jpeg", filterJpeg); }

}  // namespace quill::printer_app
