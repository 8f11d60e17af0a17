/*
 * Checks the step from a page of dots to printer bytes, and the one before it from grey to dots.
 * The table tests draw a small MonoPage, run it through escposPage or tsplLabel and compare the
 * whole job with bytes pieced together by the helpers. Larger random pages are checked by reading
 * the job back or inverting it byte by byte. Mid greys have no fixed pattern to compare, so those
 * tests measure shares of black dots. In a MonoPage a set bit is black, the leftmost dot in the
 * top bit; ESC/POS keeps that sense and TSPL reverses it.
 */
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/dither.h"
#include "drivers/escpos_raster.h"
#include "drivers/mono_page.h"
#include "drivers/tspl_label.h"
#include "tests/case_name.h"

namespace quill::drivers {
namespace {

// A page drawn as rows of '#' (black) and '.' (white), all of one width.
MonoPage drawn(std::initializer_list<const char*> rows, std::size_t width) {
    // The width is given separately because a row may be drawn shorter than the page: "#" at width
    // 8 gives the byte 0x80, the undrawn dots staying white. A '#' past the width would lie
    // outside the page.
    MonoPage page = MonoPage::blank(width, rows.size());
    std::size_t y = 0;
    for (const char* row : rows) {
        for (std::size_t x = 0; row[x] != '\0'; ++x) {
            if (row[x] == '#') page.setBlack(x, y);
        }
        ++y;
    }
    return page;
}

// Takes ints so that byte values can be written without casts; a value above 255 would keep its
// low eight bits.
Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The left side is a copy, so shared pieces such as head58x40 stay as they are when a row appends
// to them.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

MonoPage randomPage(std::size_t width, std::size_t height, unsigned seed) {
    MonoPage page = MonoPage::blank(width, height);
    // The standard fixes the sequence of mt19937 for a seed, so a failing page can be made again;
    // rng() % 2 avoids the standard distributions, whose results may differ between libraries.
    std::mt19937 rng(seed);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            if (rng() % 2 == 0) page.setBlack(x, y);
        }
    }
    return page;
}

// --- ESC/POS raster bands ------------------------------------------------------

const Bytes cut = bytesOf({0x1D, 0x56, 0x42, 0x00});

// Header of one raster band, GS v 0, with both sizes low byte first: band(48, 24) is 1D 76 30 00
// 30 00 18 00. The dots, rowBytes * rows bytes, have to follow it.
Bytes band(std::size_t rowBytes, std::size_t rows) {
    return bytesOf({0x1D, 0x76, 0x30, 0x00, static_cast<int>(rowBytes & 0xFF), static_cast<int>(rowBytes >> 8),
                    static_cast<int>(rows & 0xFF), static_cast<int>(rows >> 8)});
}

struct EscPosCase {
    const char* what;
    MonoPage page;
    EscPosPageOptions options;
    Bytes expected;
};

void PrintTo(const EscPosCase& c, std::ostream* os) { *os << c.what; }

class EscPosPage : public ::testing::TestWithParam<EscPosCase> {};

TEST_P(EscPosPage, Table) {
    const EscPosCase& c = GetParam();
    EXPECT_EQ(escposPage(c.page, c.options), c.expected);
}

MonoPage withPaddingSet() {
    MonoPage page = MonoPage::blank(4, 1);
    // Written straight into the bits, because drawing dots inside the width leaves the padding
    // clear. ESC/POS must send F0 for this page and TSPL 0F.
    page.bits = {0xFF};  // four dots and four padding bits, all set
    return page;
}

// Ten dots take two bytes: "#........#" is 1000 0000 0100 0000, so 80 40, and a full row is FF C0.
// Trimming comes before splitting: five rows with three blank ones on top, in bands of two, become
// one band of two rows, where splitting first would leave two bands of one.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscPosPage,
    ::testing::Values(
        EscPosCase{"width of 10 dots, padding bits white (0)",
                   drawn({"#........#", "##########"}, 10), {},
                   band(2, 2) + bytesOf({0x80, 0x40, 0xFF, 0xC0})},
        EscPosCase{"padding bits cleared whatever the page held", withPaddingSet(), {},
                   band(1, 1) + bytesOf({0xF0})},
        EscPosCase{"blank rows inside a page are kept", drawn({"#", ".", ".", "#"}, 1), {},
                   band(1, 4) + bytesOf({0x80, 0x00, 0x00, 0x80})},
        EscPosCase{"trailing blank rows kept unless trimming", drawn({".", "#", ".", "."}, 1), {},
                   band(1, 4) + bytesOf({0x00, 0x80, 0x00, 0x00})},
        EscPosCase{"trailing blank rows trimmed, leading kept", drawn({".", "#", ".", "."}, 1),
                   {.trimTrailingBlank = true}, band(1, 2) + bytesOf({0x00, 0x80})},
        EscPosCase{"leading and trailing blank rows trimmed, blank inside kept",
                   drawn({".", ".", "#", ".", "#", "."}, 1), {.trimTrailingBlank = true, .trimLeadingBlank = true},
                   band(1, 3) + bytesOf({0x80, 0x00, 0x80})},
        EscPosCase{"leading blank rows trimmed across a band boundary",
                   drawn({".", ".", ".", "#", "#"}, 8), {.bandRows = 2, .trimLeadingBlank = true},
                   band(1, 2) + bytesOf({0x80, 0x80})},
        EscPosCase{"a blank page trimmed at both ends is no band, only the cut", drawn({"..", ".."}, 2),
                   {.trimTrailingBlank = true, .trimLeadingBlank = true, .cut = true}, cut},
        EscPosCase{"a blank page trimmed is no band, only the cut", drawn({"..", ".."}, 2),
                   {.trimTrailingBlank = true, .cut = true}, cut},
        EscPosCase{"split into bands of the given height, last band shorter",
                   drawn({"#", ".", "#", "#", "."}, 8), {.bandRows = 2},
                   band(1, 2) + bytesOf({0x80, 0x00}) + band(1, 2) + bytesOf({0x80, 0x80}) + band(1, 1) +
                       bytesOf({0x00})},
        EscPosCase{"a page of exactly two bands", drawn({"#", "#", ".", "#"}, 8), {.bandRows = 2},
                   band(1, 2) + bytesOf({0x80, 0x80}) + band(1, 2) + bytesOf({0x00, 0x80})},
        EscPosCase{"cut after the page", drawn({"#"}, 8), {.cut = true}, band(1, 1) + bytesOf({0x80}) + cut},
        EscPosCase{"a page of no rows is nothing", MonoPage::blank(384, 0), {}, Bytes{}}),
    testing_support::caseName<EscPosCase>);

// Reads GS v 0 bands back into a page, checking each header as it goes.
MonoPage decodeBands(const Bytes& job, std::size_t width, std::vector<std::size_t>& bandHeights) {
    MonoPage page{width, 0, {}};
    std::size_t i = 0;
    while (i < job.size()) {
        EXPECT_LE(i + 8, job.size());
        // EXPECT records a failure and carries on, and ASSERT can't be used in a function that
        // returns a value, so this break is what keeps the reads below inside the job.
        if (i + 8 > job.size()) break;
        EXPECT_EQ(Bytes(job.begin() + static_cast<std::ptrdiff_t>(i), job.begin() + static_cast<std::ptrdiff_t>(i + 4)),
                  bytesOf({0x1D, 0x76, 0x30, 0x00}));
        // Low byte first. The high byte is widened before the shift, and the shift binds tighter
        // than the |: 30 00 gives 48.
        const std::size_t rowBytes = job[i + 4] | static_cast<std::size_t>(job[i + 5]) << 8;
        const std::size_t rows = job[i + 6] | static_cast<std::size_t>(job[i + 7]) << 8;
        EXPECT_EQ(rowBytes, page.rowBytes());
        bandHeights.push_back(rows);
        i += 8;
        const std::size_t size = rowBytes * rows;
        EXPECT_LE(i + size, job.size());
        // A band cut short adds nothing to the page, so its height and bits still agree, though
        // the band's height is already in bandHeights.
        if (i + size > job.size()) break;
        page.bits.insert(page.bits.end(), job.begin() + static_cast<std::ptrdiff_t>(i),
                         job.begin() + static_cast<std::ptrdiff_t>(i + size));
        page.height += rows;
        i += size;
    }
    return page;
}

TEST(EscPosLongPage, SplitIntoDefaultBandsAndReadsBackDotForDot) {
    // 48 and 72 whole bytes, and 383 dots, which also take 48 bytes but leave one padding bit.
    for (const std::size_t width : {384U, 576U, 383U}) {
        SCOPED_TRACE(width);
        const MonoPage page = randomPage(width, 100, static_cast<unsigned>(width));
        std::vector<std::size_t> heights;
        const MonoPage back = decodeBands(escposPage(page, {}), width, heights);
        // 100 rows are four bands of the default 24 and a last one of 4.
        EXPECT_EQ(heights, (std::vector<std::size_t>{24, 24, 24, 24, 4}));
        EXPECT_EQ(back.height, page.height);
        // Whole bytes can be compared even at 383 dots, because randomPage leaves the padding bit
        // clear and the driver has to send it clear.
        EXPECT_EQ(back.bits, page.bits);
    }
}

// The table's expected jobs hold no 1B 40: escposPage leaves it out, so a caller puts these bytes
// in front of the first page.
TEST(EscPosJob, StartsWithInitialise) { EXPECT_EQ(escposJobStart(), bytesOf({0x1B, 0x40})); }

TEST(EscPosErrors, RejectedPages) {
    EXPECT_THROW(escposPage(drawn({"#"}, 8), {.bandRows = 0}), std::invalid_argument);
    // 16 dots by 2 rows need four bytes; this page is left with three.
    MonoPage shortBits = MonoPage::blank(16, 2);
    shortBits.bits.pop_back();
    EXPECT_THROW(escposPage(shortBits, {}), std::invalid_argument);
    // A row of 65536 bytes, one more than the header's two-byte width can hold.
    EXPECT_THROW(escposPage(MonoPage::blank(8 * 0x10000, 1), {}), std::invalid_argument);
}

// --- TSPL labels -----------------------------------------------------------------

struct TsplCase {
    const char* what;
    MonoPage page;
    // Lengths in hundredths of the unit, in the order width, height, gap: 5800, 4000 and 200 in
    // millimetres are written as 58 mm, 40 mm and 2 mm.
    LabelMedia media;
    Bytes expected;
};

void PrintTo(const TsplCase& c, std::ostream* os) { *os << c.what; }

class TsplLabel : public ::testing::TestWithParam<TsplCase> {};

TEST_P(TsplLabel, Table) {
    const TsplCase& c = GetParam();
    const Bytes got = tsplLabel(c.page, c.media);
    // Compared as strings so that a failure shows the commands as text. A std::string carries its
    // length, so zero bytes in the bitmap don't end the comparison.
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(c.expected.begin(), c.expected.end()));
}

const LabelMedia label58x40{LengthUnit::millimetre, 5800, 4000, 200};
const Bytes head58x40 = text("SIZE 58 mm,40 mm\r\nGAP 2 mm,0 mm\r\nCLS\r\n");
const Bytes print = text("PRINT 1,1\r\n");

// The bits are the ESC/POS ones inverted, padding included: 80 40 FF C0 becomes 7F BF 00 3F. The
// CR LF row is F2 and F5 on the page, which invert to 0D 0A and must go out unchanged. Sizes drop
// trailing zeros: 10160 is 101.6 and 4005 is 40.05. With no rows there is no BITMAP command, but
// the label is still printed.
INSTANTIATE_TEST_SUITE_P(
    Cases, TsplLabel,
    ::testing::Values(
        TsplCase{"bits inverted, 0 prints; padding bits white (1)",
                 drawn({"#........#", "##########"}, 10), label58x40,
                 head58x40 + text("BITMAP 0,0,2,2,0,") + bytesOf({0x7F, 0xBF, 0x00, 0x3F}) + text("\r\n") + print},
        TsplCase{"padding white whatever the page held", withPaddingSet(), label58x40,
                 head58x40 + text("BITMAP 0,0,1,1,0,") + bytesOf({0x0F}) + text("\r\n") + print},
        TsplCase{"blank rows all ones", drawn({"#", "."}, 8), label58x40,
                 head58x40 + text("BITMAP 0,0,1,2,0,") + bytesOf({0x7F, 0xFF}) + text("\r\n") + print},
        TsplCase{"data bytes that look like CR LF stay binary", drawn({"####..#.", "####.#.#"}, 8), label58x40,
                 head58x40 + text("BITMAP 0,0,1,2,0,") + bytesOf({0x0D, 0x0A}) + text("\r\n") + print},
        TsplCase{"4 x 6 in shipping label in inches", MonoPage::blank(8, 1),
                 {LengthUnit::inch, 400, 600, 12},
                 text("SIZE 4,6\r\nGAP 0.12,0\r\nCLS\r\nBITMAP 0,0,1,1,0,") + bytesOf({0xFF}) + text("\r\n") + print},
        TsplCase{"4 x 6 in given in millimetres", MonoPage::blank(8, 1),
                 {LengthUnit::millimetre, 10160, 15240, 250},
                 text("SIZE 101.6 mm,152.4 mm\r\nGAP 2.5 mm,0 mm\r\nCLS\r\nBITMAP 0,0,1,1,0,") + bytesOf({0xFF}) +
                     text("\r\n") + print},
        TsplCase{"continuous stock, gap 0; hundredths written", MonoPage::blank(8, 1),
                 {LengthUnit::millimetre, 4005, 3000, 0},
                 text("SIZE 40.05 mm,30 mm\r\nGAP 0 mm,0 mm\r\nCLS\r\nBITMAP 0,0,1,1,0,") + bytesOf({0xFF}) +
                     text("\r\n") + print},
        TsplCase{"a page of no rows prints the label blank", MonoPage::blank(384, 0), label58x40,
                 head58x40 + print}),
    testing_support::caseName<TsplCase>);

TEST(TsplLabelSize, FullWidthLabelCountsBytesAndRows) {
    // 800 dots fill 100 bytes exactly, so there is no padding and the dots in the job are the
    // plain inverse of the page's bytes.
    const MonoPage page = randomPage(800, 1200, 7);  // 100 x 150 mm at 8 dots a mm
    const Bytes job = tsplLabel(page, {LengthUnit::millimetre, 10000, 15000, 300});
    const std::string head = "SIZE 100 mm,150 mm\r\nGAP 3 mm,0 mm\r\nCLS\r\nBITMAP 0,0,100,1200,0,";
    // Fatal, because the checks below index the job by this layout: head, 120000 bytes of dots, CR
    // LF, then PRINT.
    ASSERT_EQ(job.size(), head.size() + 100 * 1200 + 2 + print.size());
    EXPECT_EQ(std::string(job.begin(), job.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    for (std::size_t i = 0; i < page.bits.size(); ++i) {
        // The ~ works on an int, so the result is cut back to eight bits before comparing: ~0x0F
        // is negative as an int but F0 as a byte.
        ASSERT_EQ(job[head.size() + i], static_cast<std::uint8_t>(~page.bits[i])) << "byte " << i;
    }
}

TEST(TsplErrors, RejectedPages) {
    MonoPage shortBits = MonoPage::blank(16, 2);
    shortBits.bits.pop_back();
    EXPECT_THROW(tsplLabel(shortBits, label58x40), std::invalid_argument);
}

// --- halftoning -----------------------------------------------------------------

GreyPage flat(std::size_t width, std::size_t height, std::uint8_t grey) {
    return GreyPage{width, height, std::vector<std::uint8_t>(width * height, grey)};
}

// Counts columns from x0 up to but not including x1. Neither the range nor the page may be empty,
// or the division is 0 by 0.
double blackShare(const MonoPage& page, std::size_t x0, std::size_t x1) {
    std::size_t black = 0;
    for (std::size_t y = 0; y < page.height; ++y) {
        for (std::size_t x = x0; x < x1; ++x) black += page.black(x, y) ? 1 : 0;
    }
    return static_cast<double>(black) / static_cast<double>((x1 - x0) * page.height);
}

struct FlatCase {
    const char* what;
    std::uint8_t grey;
    double black;  // share of dots black, within 2 points
};

void PrintTo(const FlatCase& c, std::ostream* os) { *os << c.what; }

class ErrorDiffusionFlat : public ::testing::TestWithParam<FlatCase> {};

TEST_P(ErrorDiffusionFlat, BlackShareFollowsTheGrey) {
    const FlatCase& c = GetParam();
    // 9216 dots, so the two points allowed below are about 184 dots.
    const MonoPage page = toMono(flat(96, 96, c.grey), Halftone::errorDiffusion);
    EXPECT_NEAR(blackShare(page, 0, 96), c.black, 0.02);
    // No drift to one side: each half carries the same share.
    EXPECT_NEAR(blackShare(page, 0, 48), blackShare(page, 48, 96), 0.03);
}

// The expected share is 1 - grey / 255, rounded: 64 gives 0.749 and 250 gives 0.0196.
INSTANTIATE_TEST_SUITE_P(Cases, ErrorDiffusionFlat,
                         ::testing::Values(FlatCase{"black", 0, 1.0}, FlatCase{"dark grey 25 percent", 64, 0.75},
                                           FlatCase{"grey 50 percent", 128, 0.5},
                                           FlatCase{"light grey 75 percent", 192, 0.25},
                                           FlatCase{"near white", 250, 0.02}, FlatCase{"white", 255, 0.0}),
                         testing_support::caseName<FlatCase>);

// Greys of 0 and 255 leave no error to pass to neighbouring dots, so diffusion has to give the
// same page as the threshold.
TEST(Halftone, PureBlackAndWhiteComeOutUnchangedEitherWay) {
    std::mt19937 rng(3);
    GreyPage grey{37, 21, {}};
    for (std::size_t i = 0; i < grey.width * grey.height; ++i) grey.pixels.push_back(rng() % 2 == 0 ? 0 : 255);
    for (const Halftone h : {Halftone::threshold, Halftone::errorDiffusion}) {
        const MonoPage page = toMono(grey, h);
        for (std::size_t y = 0; y < grey.height; ++y) {
            for (std::size_t x = 0; x < grey.width; ++x) {
                ASSERT_EQ(page.black(x, y), grey.pixels[y * grey.width + x] == 0) << x << "," << y;
            }
        }
    }
}

TEST(Halftone, ThresholdSplitsAtTheMiddle) {
    // Grey 127 is the last to print black and 128 the first to stay white, so the four dots are
    // 1100 and the byte is C0.
    const MonoPage page = toMono(GreyPage{4, 1, {0, 127, 128, 255}}, Halftone::threshold);
    EXPECT_EQ(page.bits, bytesOf({0xC0}));
}

TEST(Halftone, GradientDarkensMonotonically) {
    // Black on the left to white on the right; bands of 32 columns.
    GreyPage grey{256, 64, {}};
    for (std::size_t y = 0; y < grey.height; ++y) {
        // Grey equals the column, and 256 columns run from 0 to 255, so the cast loses nothing.
        for (std::size_t x = 0; x < grey.width; ++x) grey.pixels.push_back(static_cast<std::uint8_t>(x));
    }
    const MonoPage page = toMono(grey, Halftone::errorDiffusion);
    // Above any possible share, so the first band passes the comparison.
    double previous = 1.1;
    for (std::size_t band = 0; band < 8; ++band) {
        const double share = blackShare(page, band * 32, band * 32 + 32);
        EXPECT_LT(share, previous) << "band " << band;
        // The mean grey of a band is band * 32 + 15.5: band 0 has 15.5 and should be 0.94 black,
        // band 7 has 239.5 and should be 0.06. Neighbouring bands are about 0.125 apart, more than
        // twice the tolerance.
        EXPECT_NEAR(share, 1.0 - (static_cast<double>(band) * 32 + 15.5) / 255, 0.05) << "band " << band;
        previous = share;
    }
}

TEST(Halftone, SizeKeptAndPaddingWhite) {
    for (const Halftone h : {Halftone::threshold, Halftone::errorDiffusion}) {
        // Widths of 1, 7 and 13 leave padding and 384 leaves none; a single row or column leaves
        // diffusion without some of the usual neighbours.
        for (const auto& [w, hgt] : {std::pair<std::size_t, std::size_t>{1, 1}, {7, 3}, {13, 1}, {1, 9}, {384, 2}}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(hgt));
            const MonoPage page = toMono(flat(w, hgt, 0), h);
            EXPECT_EQ(page.width, w);
            EXPECT_EQ(page.height, hgt);
            // Fatal, since the loop below reads the last byte of each row.
            ASSERT_EQ(page.bits.size(), page.rowBytes() * hgt);
            for (std::size_t y = 0; y < hgt; ++y) {
                // On an all-black page the last byte must hold the dots it has and nothing else:
                // at width 13 that is five dots, F8.
                EXPECT_EQ(page.row(y)[page.rowBytes() - 1], page.lastByteMask()) << "row " << y;
            }
        }
    }
}

TEST(Halftone, EmptyPageAndMismatchedPixels) {
    EXPECT_EQ(toMono(GreyPage{0, 0, {}}, Halftone::errorDiffusion).bits.size(), 0U);
    // 4 x 2 needs eight grey values and gets seven.
    EXPECT_THROW(toMono(GreyPage{4, 2, std::vector<std::uint8_t>(7, 0)}, Halftone::threshold),
                 std::invalid_argument);
}

}  // namespace
}  // namespace quill::drivers
