#pragma once

// A raster job's pages, line by line as PAPPL hands them over, turned into
// the bytes of the printer's language. Plain C++ without PAPPL's job
// objects, so that the whole path is testable on synthetic lines.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "drivers/dither.h"
#include "drivers/mono_page.h"
#include "drivers/tspl_label.h"
#include "printer_app/drivers.h"

namespace quill::printer_app {

enum class CutAfter { nothing, eachPage, job };
// The blank rows a receipt page loses at its ends (kTrimOption).
enum class BlankTrim { topAndBottom, bottom, none };

struct JobSettings {
    Family family = Family::escpos;
    // The width every receipt page is fitted to; labels wider are cut to it.
    std::size_t headDots = 384;
    CutAfter cut = CutAfter::job;
    BlankTrim trim = BlankTrim::topAndBottom;
    // Receipts of a picture (PNG, JPEG): the server centres it on the roll's
    // tall page, a page no client sent, so its blank goes whatever the trim.
    bool pictureOnly = false;
    drivers::Halftone halftone = drivers::Halftone::errorDiffusion;
    drivers::LabelMedia label;  // labels: the stock, from the job's media
};

// The lines' encoding, from the page's raster header.
enum class Pixels {
    black1,  // 1 bit a pixel, 1 = black (PWG black_1)
    grey8,   // 8 bits, 0 = black, 255 = white (sgray_8)
    black8,  // 8 bits, 255 = black (black_8)
};

struct PageHeader {
    std::size_t width = 0;   // pixels a line
    std::size_t height = 0;  // lines
    Pixels pixels = Pixels::grey8;
};

class RasterJob {
public:
    explicit RasterJob(JobSettings settings);

    // False, with no page open, when the page's memory cannot be had. The
    // header is one printer_app/page_limits.h accepted.
    bool startPage(const PageHeader& header);
    // Line `y` of the page, header.width pixels in its encoding. Lines past
    // the page's height are ignored.
    void writeLine(std::size_t y, const std::uint8_t* line);
    void endPage();
    // A page started and not ended: the job was cut short.
    bool pageOpen() const { return pageOpen_; }
    // Lines of the open page up to the last one written. PAPPL writes every
    // line of a page, padding a shorter one with white, unless reading the
    // client's lines failed: fewer than the height is a page cut short.
    std::size_t linesReached() const { return linesReached_; }
    std::size_t pageHeight() const { return header_.height; }
    // The bytes encoded so far, handed over: every page but the last ended
    // (which waits for the job's cut). Taken after each page, no job's
    // bytes pile up here.
    drivers::Bytes takeBytes();
    // The rest of the job's bytes: ESC @ and the receipt's bands, or one
    // TSPL label a page. The last receipt page carries the job's cut.
    drivers::Bytes endJob();

private:
    drivers::MonoPage finishedPage() const;
    void encodePending(bool lastOfJob);

    JobSettings settings_;
    PageHeader header_;
    drivers::MonoPage mono_;     // black_1 and black_8 lines, as dots
    drivers::GreyPage grey_;     // sgray_8 lines, halftoned at the page's end
    // Encoded one page late, so that the job's cut can go on its last one.
    std::optional<drivers::MonoPage> pending_;
    drivers::Bytes bytes_;
    bool started_ = false;  // ESC @ is in the bytes, taken or not
    bool pageOpen_ = false;
    std::size_t linesReached_ = 0;
};

// Turns a cut keyword (kCutNone, kCutPage, kCutJob) into its setting; an
// unknown or missing one cuts after the job.
CutAfter cutAfterFromKeyword(const char* keyword);

// Turns a trim keyword (kTrimTopAndBottom, kTrimBottom, kTrimNone) into its
// setting; an unknown or missing one trims both ends.
BlankTrim blankTrimFromKeyword(const char* keyword);

// The TSPL stock of a PWG media size: inches for a size named in inches
// (SIZE 4,6), millimetres otherwise, in hundredths; `gapHundredthsMm` is
// converted to the stock's unit.
drivers::LabelMedia labelMediaFor(const char* pwgName, int widthHundredthsMm, int lengthHundredthsMm,
                                  int gapHundredthsMm);

}  // namespace quill::printer_app
