#include "printer_app/job_callbacks.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drivers/print_speed.h"
#include "printer_app/drivers.h"
#include "printer_app/job_sink.h"
#include "printer_app/page_limits.h"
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
// the device for the next job to begin with. Called on failures, it throws
// nothing.
void abandonDeviceJob(pappl_job_t* job, pappl_device_t* device) {
    papplDeviceFlush(device);
    if (!isBleDevice(job)) return;
    try {
        if (JobSink* sink = sinkOf(device)) sink->abandon(job);
    } catch (const std::exception& e) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The device could not drop the job: %s", e.what());
    }
}

const DriverModel* modelOf(pappl_job_t* job) { return driverOf(papplJobGetPrinter(job)); }

// A vendor option as the job gave it, else the printer's default among its
// driver attributes: PAPPL 1.3.1 hands a job only the vendor options the job
// itself named. Empty when neither says.
std::string vendorOption(const pappl_pr_options_t& options, ipp_t* driverAttributes, const char* name) {
    if (const char* given = cupsGetOption(name, options.num_vendor, options.vendor)) return given;
    const std::string defaultName = std::string(name) + "-default";
    const char* value =
        ippGetString(ippFindAttribute(driverAttributes, defaultName.c_str(), IPP_TAG_KEYWORD), 0, nullptr);
    return value != nullptr ? value : "";
}

JobSettings settingsFor(pappl_job_t* job, const pappl_pr_options_t& options) {
    JobSettings settings;
    if (const DriverModel* model = modelOf(job)) {
        settings.family = model->family;
        settings.headDots = model->headDots;
    }
    const std::string_view format = papplJobGetFormat(job) != nullptr ? papplJobGetFormat(job) : "";
    settings.pictureOnly = format == "image/png" || format == "image/jpeg";
    // PAPPL hands out a copy of the printer's driver attributes.
    const std::unique_ptr<ipp_t, decltype(&ippDelete)> driverAttributes(
        papplPrinterGetDriverAttributes(papplJobGetPrinter(job)), &ippDelete);
    settings.cut = cutAfterFromKeyword(vendorOption(options, driverAttributes.get(), kCutOption).c_str());
    settings.trim = blankTrimFromKeyword(vendorOption(options, driverAttributes.get(), kTrimOption).c_str());
    // Text and bi-level asks for crisp edges; everything else may hold grey.
    const bool crisp = options.print_content_optimize == PAPPL_CONTENT_TEXT ||
                       options.print_color_mode == PAPPL_COLOR_MODE_BI_LEVEL;
    settings.halftone = crisp ? drivers::Halftone::threshold : drivers::Halftone::errorDiffusion;
    settings.label = labelMediaFor(options.media.size_name, options.media.size_width, options.media.size_length,
                                   kLabelGapHundredthsMm);
    return settings;
}

// A document the printer cannot print: the job aborts saying why.
void refuseDocument(pappl_job_t* job, const std::string& reason) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", reason.c_str());
    papplJobSetMessage(job, "%s", reason.c_str());
    papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, PAPPL_JREASON_NONE);
}

// The device takes what the job's pages came to so far; false when it
// refused them (past kMaxJobBytes).
bool writeEncoded(pappl_job_t* job, pappl_device_t* device, const drivers::Bytes& bytes) {
    if (writeAll(device, bytes)) return true;
    refuseDocument(job, "The job comes to more than " + std::to_string(kMaxJobBytes >> 20) +
                            " MiB of printer data, the most one job may send.");
    return false;
}

}  // namespace

// No exception may cross into PAPPL's C: each callback catches all, and
// a failure aborts the job.

bool startRasterJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
    dropRasterJob(job);
    try {
        const JobSettings settings = settingsFor(job, *options);
        // print-speed is in hundredths of a millimetre a second.
        // The fastest, the default, sets no pace.
        if (options->print_speed > 0 && options->print_speed < kFastestSpeed && settings.headDots > 0 &&
            isBleDevice(job)) {
            if (JobSink* sink = sinkOf(device))
                sink->paceAt(drivers::rasterBytesPerSecond(settings.headDots, options->print_speed / 100.0));
        }
        papplJobSetData(job, new RasterJob(settings));
        return true;
    } catch (const std::exception& e) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job could not be started: %s", e.what());
        return false;
    }
}

bool startRasterPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t*, unsigned page) {
    RasterJob* raster = rasterJobOf(job);
    const DriverModel* model = modelOf(job);
    if (raster == nullptr || model == nullptr) return false;
    try {
        const auto checked = checkPage(options->header, pageLimitsFor(*model));
        if (const auto* refusal = std::get_if<PageRefused>(&checked)) {
            refuseDocument(job, "Page " + std::to_string(page) + " " + refusal->reason);
            return false;
        }
        if (!raster->startPage(std::get<PageHeader>(checked))) {
            papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u: no memory for the page.", page);
            papplJobSetMessage(job, "Page %u could not be printed: no memory for it.", page);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u could not be started: %s", page, e.what());
        return false;
    }
}

bool writeRasterLine(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned y, const unsigned char* line) {
    RasterJob* raster = rasterJobOf(job);
    if (raster == nullptr || line == nullptr) return false;
    raster->writeLine(y, line);  // copies into memory it has: nothing to throw
    return true;
}

bool endRasterPage(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device, unsigned page) {
    RasterJob* raster = rasterJobOf(job);
    if (raster == nullptr) return false;
    // PAPPL 1.3.1 ends a page whose stream broke off (closed, or given up
    // after a stall) as if it were whole; it is not printed.
    if (raster->linesReached() < raster->pageHeight() && !papplJobIsCanceled(job)) {
        // PAPPL's log formats know no %zu.
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u broke off after %lu of its %lu lines.", page,
                    static_cast<unsigned long>(raster->linesReached()),
                    static_cast<unsigned long>(raster->pageHeight()));
        papplJobSetMessage(job, "Page %u broke off after %lu of its %lu lines: nothing was printed.", page,
                           static_cast<unsigned long>(raster->linesReached()),
                           static_cast<unsigned long>(raster->pageHeight()));
        papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
        return false;
    }
    try {
        raster->endPage();
        // The pages before this one go to the device now: they are held
        // once, and the device's cap bounds a job of many pages.
        return writeEncoded(job, device, raster->takeBytes());
    } catch (const std::exception& e) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u could not be encoded: %s", page, e.what());
        return false;
    }
}

bool endRasterJob(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
    RasterJob* raster = rasterJobOf(job);
    if (raster == nullptr) return false;
    try {
        // PAPPL ends an aborted job through here too: a job cut short (a
        // page left open, a failed page, a cancel) prints nothing.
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
        if (!writeEncoded(job, device, *bytes)) {
            abandonDeviceJob(job, device);
            return false;
        }
        return finishDeviceJob(job, device);
    } catch (const std::exception& e) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job could not be delivered: %s", e.what());
        dropRasterJob(job);
        abandonDeviceJob(job, device);
        return false;
    }
}

bool printRawFile(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
    const char* filename = papplJobGetFilename(job);
    const int fd = filename != nullptr ? ::open(filename, O_RDONLY | O_CLOEXEC) : -1;
    struct stat file {};
    if (fd < 0 || ::fstat(fd, &file) != 0) {
        if (fd >= 0) ::close(fd);
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job's file could not be opened.");
        return false;
    }
    const auto size = static_cast<std::uintmax_t>(file.st_size);
    if (size > kMaxJobBytes) {
        ::close(fd);
        refuseDocument(job, "The job's file is " + std::to_string(size >> 20) + " MiB; at most " +
                                std::to_string(kMaxJobBytes >> 20) + " MiB is sent to a printer in one job.");
        abandonDeviceJob(job, device);
        return false;
    }
    bool ok = true;
    try {
        if (isBleDevice(job)) {
            if (JobSink* sink = sinkOf(device)) sink->expect(static_cast<std::size_t>(size));
        }
        unsigned char buffer[65536];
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
    } catch (const std::exception& e) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job's file could not be copied to the device: %s", e.what());
        ok = false;
    }
    ::close(fd);
    try {
        if (ok) return finishDeviceJob(job, device);
    } catch (const std::exception& e) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job could not be delivered: %s", e.what());
    }
    abandonDeviceJob(job, device);
    return false;
}

}  // namespace quill::printer_app
