#include "printer_app/job_callbacks.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "printer_app/drivers.h"
#include "printer_app/job_sink.h"
#include "printer_app/raster_job.h"

namespace quill::printer_app {

namespace {

// Labels are stated to have a 2 mm gap (GAP 2 mm, or 0.08 in for stock
// sized in inches): what most label rolls for these printers have.
constexpr int kLabelGapHundredthsMm = 200;

RasterJob* rasterJobOf(pappl_job_t* job) { return static_cast<RasterJob*>(papplJobGetData(job)); }

void dropRasterJob(pappl_job_t* job) {
    delete rasterJobOf(job);
    papplJobSetData(job, nullptr);
}

bool writeAll(pappl_device_t* device, const drivers::Bytes& bytes) {
    return bytes.empty() || papplDeviceWrite(device, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Whether the job's printer is on a quillpost:// device. A device of any
// other scheme has had the bytes as they were written; its data is not a
// JobSink.
bool isBleDevice(pappl_job_t* job) {
    const char* uri = papplPrinterGetDeviceURI(papplJobGetPrinter(job));
    const std::string_view scheme = std::string_view(kDeviceScheme);
    return uri != nullptr && std::string_view(uri).starts_with(scheme) &&
           std::string_view(uri).substr(scheme.size()).starts_with("://");
}

// Only ble_device.cpp opens quillpost:// devices, and their data is always
// its JobSink.
JobSink* sinkOf(pappl_device_t* device) { return static_cast<JobSink*>(papplDeviceGetData(device)); }

// The job's end: PAPPL's write buffer emptied, then a quillpost:// device
// delivers what it holds.
bool finishDeviceJob(pappl_job_t* job, pappl_device_t* device) {
    papplDeviceFlush(device);
    if (!isBleDevice(job)) return true;
    JobSink* sink = sinkOf(device);
    return sink != nullptr && sink->deliver(job);
}

// A job that ends without printing leaves nothing in PAPPL's buffer or on
// the device for the next job to begin with.
void abandonDeviceJob(pappl_job_t* job, pappl_device_t* device) {
    papplDeviceFlush(device);
    if (!isBleDevice(job)) return;
    if (JobSink* sink = sinkOf(device)) sink->abandon(job);
}

JobSettings settingsFor(pappl_job_t* job, const pappl_pr_options_t& options) {
    JobSettings settings;
    const char* driverName = papplPrinterGetDriverName(papplJobGetPrinter(job));
    const DriverModel* model = driverName != nullptr ? findDriver(driverName) : nullptr;
    if (model != nullptr) {
        settings.family = model->family;
        settings.headDots = model->headDots;
    }
    const std::string_view format = papplJobGetFormat(job) != nullptr ? papplJobGetFormat(job) : "";
    settings.pictureOnly = format == "image/png" || format == "image/jpeg";
    settings.cut = cutAfterFromKeyword(cupsGetOption(kCutOption, options.num_vendor, options.vendor));
    // Text and bi-level asks for crisp edges; everything else may hold grey.
    const bool crisp = options.print_content_optimize == PAPPL_CONTENT_TEXT ||
                       options.print_color_mode == PAPPL_COLOR_MODE_BI_LEVEL;
    settings.halftone = crisp ? drivers::Halftone::threshold : drivers::Halftone::errorDiffusion;
    settings.label = labelMediaFor(options.media.size_name, options.media.size_width, options.media.size_length,
                                   kLabelGapHundredthsMm);
    return settings;
}

}  // namespace

bool startRasterJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*) {
    dropRasterJob(job);
    papplJobSetData(job, new RasterJob(settingsFor(job, *options)));
    return true;
}

bool startRasterPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned page) {
    RasterJob* raster = rasterJobOf(job);
    const cups_page_header2_t& h = options->header;
    PageHeader header{h.cupsWidth, h.cupsHeight, Pixels::grey8};
    if (h.cupsBitsPerPixel == 1) {
        header.pixels = Pixels::black1;
    } else if (h.cupsBitsPerPixel == 8) {
        header.pixels = h.cupsColorSpace == CUPS_CSPACE_K ? Pixels::black8 : Pixels::grey8;
    } else {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u has %u bits a pixel; only 1 and 8 can be printed.", page,
                    h.cupsBitsPerPixel);
        return false;
    }
    if (raster == nullptr) return false;
    raster->startPage(header);
    return true;
}

bool writeRasterLine(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned y, const unsigned char* line) {
    RasterJob* raster = rasterJobOf(job);
    if (raster == nullptr || line == nullptr) return false;
    raster->writeLine(y, line);
    return true;
}

bool endRasterPage(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned page) {
    RasterJob* raster = rasterJobOf(job);
    if (raster == nullptr) return false;
    // PAPPL 1.3.1 ends a page whose stream broke off (closed, or given up
    // after a stall) as if it were whole; it is not printed.
    if (raster->linesReached() < raster->pageHeight() && !papplJobIsCanceled(job)) {
        // PAPPL's log formats know no %zu.
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u broke off after %lu of its %lu lines.", page,
                    static_cast<unsigned long>(raster->linesReached()),
                    static_cast<unsigned long>(raster->pageHeight()));
        papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
        return false;
    }
    // No exception may cross into PAPPL's C.
    try {
        raster->endPage();
        return true;
    } catch (const std::exception& e) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u could not be encoded: %s", page, e.what());
        return false;
    }
}

bool endRasterJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
    RasterJob* raster = rasterJobOf(job);
    if (raster == nullptr) return false;
    // PAPPL ends an aborted job through here too: a job cut short (a page
    // left open, a failed page, a cancel) prints nothing.
    const bool cancelled = papplJobIsCanceled(job);
    std::optional<drivers::Bytes> bytes;
    if (!cancelled && !raster->pageOpen() && papplJobGetState(job) != IPP_JSTATE_ABORTED) {
        try {
            bytes = raster->endJob();
        } catch (const std::exception& e) {
            papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job could not be encoded: %s", e.what());
        }
    }
    dropRasterJob(job);
    if (!bytes) {
        abandonDeviceJob(job, device);
        return cancelled;
    }
    if (!writeAll(device, *bytes)) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job's bytes could not be written to the device.");
        abandonDeviceJob(job, device);
        return false;
    }
    return finishDeviceJob(job, device);
}

bool printRawFile(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
    const char* filename = papplJobGetFilename(job);
    const int fd = filename != nullptr ? ::open(filename, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job's file could not be opened.");
        return false;
    }
    unsigned char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || papplDeviceWrite(device, buffer, static_cast<std::size_t>(n)) != n) {
            papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job's file could not be copied to the device.");
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) {
        abandonDeviceJob(job, device);
        return false;
    }
    return finishDeviceJob(job, device);
}

}  // namespace quill::printer_app
