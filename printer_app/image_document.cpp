/*
 * Ends jobs whose picture could not be opened or decoded, and ties the picture filters to PAPPL.
 * The failure paths that set a job's reason and message meet in one helper, which returns false so
 * that a filter can hand the result straight back. The limits come from the system that owns the
 * job's printer, so they follow its current settings.
 */
#include "printer_app/image_document.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "printer_app/drivers.h"

namespace quill::printer_app {

namespace {

// The message is shown on the job; the detail goes to the log alone. Both are passed as "%s"
// arguments, so a percent sign in them is not read as a format.
bool abortJob(pappl_job_t* job, pappl_jreason_t reason, const std::string& message, const char* detail) {
    papplJobSetReasons(job, reason, PAPPL_JREASON_NONE);
    papplJobSetMessage(job, "%s", message.c_str());
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s (%s)", message.c_str(), detail);
    return false;
}

}  // namespace

ImageLimits imageLimitsOf(pappl_job_t* job) {
    ImageLimits limits;
    limits.maxBytes =
        papplSystemGetMaxImageSize(papplPrinterGetSystem(papplJobGetPrinter(job)), &limits.maxWidth, &limits.maxHeight);
    return limits;
}

std::FILE* openImageDocument(pappl_job_t* job, const char* kind) {
    const char* filename = papplJobGetFilename(job);
    std::FILE* file = filename != nullptr ? std::fopen(filename, "rb") : nullptr;
    if (file == nullptr)
        abortJob(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, std::string("The ") + kind + " document could not be opened.",
                 filename != nullptr ? std::strerror(errno) : "no file");
    return file;
}

bool abortImageJob(pappl_job_t* job, const char* kind, const DecodedImage& image, const char* unprintableMessage,
                   const char* unprintableDetail) {
    const std::string the = std::string("The ") + kind + " image ";
    switch (image.error) {
        // With no error set this still aborts as damaged, so no path here reports success.
        case ImageError::none:
        case ImageError::corrupt:
            return abortJob(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, the + "is damaged or cut short: nothing was printed.",
                            image.message);
        case ImageError::tooLarge:
            return abortJob(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                            the + "is too large to print: nothing was printed.", image.message);
        case ImageError::unprintable:
            return abortJob(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR, unprintableMessage, unprintableDetail);
        // Leaves the switch for the return below, which also catches a value outside the enum.
        case ImageError::noMemory:
            break;
    }
    return abortJob(job, PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                    std::string("Not enough memory to print the ") + kind + " image.", image.message);
}

void addImageFilter(pappl_system_t* system, const char* mimeType, pappl_mime_filter_cb_t filter) {
    for (const DriverModel& model : driverModels()) papplSystemAddMIMEFilter(system, mimeType, model.format, filter, nullptr);
}

}  // namespace quill::printer_app
