/*
 * Tests the way from a driver's description to the bytes a printer gets. The driver table is
 * filled and its sizes, options and attributes compared; page headers are then checked against a
 * model's limits; last, drawn pages go through RasterJob and the result is compared with what the
 * ESC/POS and TSPL encoders give for the same drawing. A job is driven in one order: startPage,
 * writeLine for the rows, endPage, then another page or endJob. Drawings are text, from which both
 * the raster lines and the expected dots are made.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <cups/raster.h>
#include <gtest/gtest.h>

#include "drivers/dither.h"
#include "drivers/escpos_raster.h"
#include "drivers/tspl_label.h"
#include "printer_app/drivers.h"
#include "printer_app/page_limits.h"
#include "printer_app/raster_job.h"
#include "tests/case_name.h"

namespace quill::printer_app {
namespace {

using drivers::Bytes;
using drivers::MonoPage;

// Lets an expected job be written as start + page + page, in the order the printer receives it.
// The left side is taken by value, so shared constants such as start stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- The driver table ------------------------------------------------------

struct DataFor {
    // Fills one driver's data for the length of a test and owns the IPP attributes that come with
    // it, which the destructor deletes. Keep a single owner: a copy would delete the same
    // attributes again. An unknown name leaves the data zeroed and attrs null, which ippDelete
    // accepts, so a mistyped name shows up as failed expectations.
    pappl_pr_driver_data_t data{};
    ipp_t* attrs = nullptr;
    explicit DataFor(const char* name) {
        const DriverModel* model = findDriver(name);
        if (model != nullptr) fillDriverData(*model, data, &attrs);
    }
    ~DataFor() { ippDelete(attrs); }
    std::vector<std::string> media() const {
        return std::vector<std::string>(data.media, data.media + data.num_media);
    }
};

// The raster header PAPPL makes for a page of `media` (cupsRasterInitPWGHeader,
// as papplJobCreatePrintOptions calls it), in the grey lines the drivers ask for.
cups_page_header2_t headerFor(const std::string& media) {
    cups_page_header2_t header{};
    cupsRasterInitPWGHeader(&header, pwgMediaForPWG(media.c_str()), "sgray_8", kDpi, kDpi, "one-sided", "normal");
    return header;
}

TEST(DriverTable, ListsEveryModelOnceByName) {
    const std::vector<pappl_pr_driver_t> list = papplDriverList();
    ASSERT_EQ(list.size(), 3U);
    EXPECT_STREQ(list[0].name, "escpos_58mm");
    EXPECT_STREQ(list[1].name, "escpos_80mm");
    EXPECT_STREQ(list[2].name, "tspl_labels");
    pappl_pr_driver_data_t data{};
    // A model that is not listed and a missing name must both be refused, the second without a
    // device URI or ID either.
    EXPECT_FALSE(driverCallback(nullptr, "escpos_112mm", "quillpost://AABBCCDDEEFF", "", &data, nullptr, nullptr));
    EXPECT_FALSE(driverCallback(nullptr, nullptr, nullptr, nullptr, &data, nullptr, nullptr));
}

struct ReceiptCase {
    const char* what;
    const char* driver;
    unsigned headDots;
};

std::ostream& operator<<(std::ostream& out, const ReceiptCase& c) { return out << c.what; }

class ReceiptDriver : public ::testing::TestWithParam<ReceiptCase> {};

TEST_P(ReceiptDriver, RollAsWideAsTheHeadAt203DpiGreyInACutAndATrimOption) {
    const ReceiptCase& c = GetParam();
    DataFor d(c.driver);
    ASSERT_EQ(d.data.num_resolution, 1);
    EXPECT_EQ(d.data.x_resolution[0], 203);
    EXPECT_EQ(d.data.y_resolution[0], 203);
    // The PAPPL constants are plain enumerators while the field has a type of its own; the cast
    // gives both sides of the comparison the same type.
    EXPECT_EQ(d.data.raster_types, static_cast<pappl_raster_type_t>(PAPPL_PWG_RASTER_TYPE_SGRAY_8));
    EXPECT_STREQ(d.data.format, "application/vnd.escpos");
    EXPECT_EQ(d.data.kind, static_cast<pappl_kind_t>(PAPPL_KIND_RECEIPT | PAPPL_KIND_ROLL));
    EXPECT_EQ(d.data.tracking_supported, PAPPL_MEDIA_TRACKING_CONTINUOUS);
    EXPECT_NE(d.data.rwriteline_cb, nullptr);
    EXPECT_NE(d.data.printfile_cb, nullptr);

    // A roll from 25 mm to one metre, and a default page; every one of them
    // as wide as the head, so that the client's raster is the head's dots.
    // (pwgMediaForPWG keeps a size it does not know in one buffer: copied.)
    int rollMaxLength = 0, rollMinLength = 0, width = 0;
    for (const std::string& name : d.media()) {
        const pwg_media_t* pwg = pwgMediaForPWG(name.c_str());
        ASSERT_NE(pwg, nullptr) << name;
        if (name.starts_with("roll_max_")) rollMaxLength = pwg->length;
        if (name.starts_with("roll_min_")) rollMinLength = pwg->length;
        // Keeps the width of the last size in the list, in hundredths of a millimetre; the default
        // page is compared with it below.
        width = pwg->width;
        // The width in dots is the media's width times 203 over 2540, rounded down: 48.05 mm is
        // 4805 * 203 / 2540 = 384.02, so 384 dots, and 72.08 mm gives 576. A size a little
        // narrower would lose a dot.
        EXPECT_EQ(headerFor(name).cupsWidth, c.headDots) << name;
    }
    // Lengths are in hundredths of a millimetre, so 100000 is one metre. Both variables start at
    // 0, so a driver that lists no roll bounds fails here too.
    EXPECT_EQ(rollMaxLength, 100000);
    EXPECT_EQ(rollMinLength, 2500);
    EXPECT_EQ(headerFor(d.data.media_default.size_name).cupsWidth, c.headDots);
    EXPECT_EQ(headerFor(d.data.media_default.size_name).cupsBitsPerPixel, 8U);
    EXPECT_EQ(d.data.media_default.size_width, width);
    EXPECT_GT(d.data.media_default.size_length, 0);

    // Each vendor option is offered with its values and a default among
    // them: PAPPL shows them on the printer's defaults page from these.
    ASSERT_EQ(d.data.num_vendor, 2);
    EXPECT_STREQ(d.data.vendor[0], kCutOption);
    EXPECT_STREQ(d.data.vendor[1], kTrimOption);
    // The option names are spelled out instead of built from kCutOption and kTrimOption, so the
    // attribute names looked up below do not follow a change of those constants.
    const struct {
        const char* name;
        std::set<std::string> values;
        const char* byDefault;
    } offered[] = {{"receipt-cut", {kCutNone, kCutPage, kCutJob}, kCutJob},
                   {"receipt-trim", {kTrimTopAndBottom, kTrimBottom, kTrimNone}, kTrimTopAndBottom}};
    for (const auto& o : offered) {
        ipp_attribute_t* supported =
            ippFindAttribute(d.attrs, (std::string(o.name) + "-supported").c_str(), IPP_TAG_KEYWORD);
        ASSERT_NE(supported, nullptr) << o.name;
        std::set<std::string> values;
        // A set leaves the order of the keywords open, yet a missing or an additional one still
        // fails the comparison.
        for (int i = 0; i < ippGetCount(supported); ++i) values.insert(ippGetString(supported, i, nullptr));
        EXPECT_EQ(values, o.values) << o.name;
        ipp_attribute_t* byDefault =
            ippFindAttribute(d.attrs, (std::string(o.name) + "-default").c_str(), IPP_TAG_KEYWORD);
        ASSERT_NE(byDefault, nullptr) << o.name;
        EXPECT_STREQ(ippGetString(byDefault, 0, nullptr), o.byDefault) << o.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ReceiptDriver,
                         ::testing::Values(ReceiptCase{"58 mm, 384 dots", "escpos_58mm", 384},
                                           ReceiptCase{"80 mm, 576 dots", "escpos_80mm", 576}),
                         testing_support::caseName<ReceiptCase>);

TEST(LabelDriver, SizesFrom40x30mmTo4x6inWithGaps) {
    DataFor d("tspl_labels");
    EXPECT_STREQ(d.data.format, "application/vnd.tspl");
    EXPECT_EQ(d.data.kind, static_cast<pappl_kind_t>(PAPPL_KIND_LABEL));
    EXPECT_EQ(d.data.tracking_supported, PAPPL_MEDIA_TRACKING_GAP);
    EXPECT_EQ(d.data.x_resolution[0], 203);
    EXPECT_EQ(d.data.num_vendor, 0);
    // The bounds in the loop would also hold for a list that stops short of them. These flags show
    // that the smallest label and both of the largest are really offered.
    bool smallest = false, largestMetric = false, largestInches = false;
    for (const std::string& name : d.media()) {
        const pwg_media_t* pwg = pwgMediaForPWG(name.c_str());
        ASSERT_NE(pwg, nullptr) << name;
        // Hundredths of a millimetre again: 10160 x 15240 is 4 x 6 in. At 203 dpi 4 in take 812
        // dots, which is what the check against headDots compares for the widest label.
        EXPECT_GE(pwg->width, 4000) << name;
        EXPECT_GE(pwg->length, 3000) << name;
        EXPECT_LE(pwg->width, 10160) << name;
        EXPECT_LE(pwg->length, 15240) << name;
        smallest |= pwg->width == 4000 && pwg->length == 3000;
        largestMetric |= pwg->width == 10000 && pwg->length == 15000;
        largestInches |= pwg->width == 10160 && pwg->length == 15240;
        // Every label fits the 4 in head.
        EXPECT_LE(headerFor(name).cupsWidth, findDriver("tspl_labels")->headDots) << name;
    }
    EXPECT_TRUE(smallest);
    EXPECT_TRUE(largestMetric);
    EXPECT_TRUE(largestInches);
    EXPECT_STREQ(d.data.media_default.size_name, "om_40x30mm_40x30mm");
    EXPECT_EQ(d.data.media_default.size_width, 4000);
    EXPECT_EQ(d.data.media_default.size_length, 3000);
}

// CUPS 2.4.2's everywhere queue takes its default page by size alone
// ("58mm-receipt", say) while it names borderless sizes "....Borderless":
// offered only borderless, the default matched nothing and PDFs came as
// Letter pages. PAPPL adds a bordered entry for each size when both margins
// are above 0; they must stay below half a dot so that no dot is lost.
TEST(DriverTable, EverySizeAlsoWithMarginsBelowHalfADot) {
    for (const char* name : {"escpos_58mm", "escpos_80mm", "tspl_labels"}) {
        DataFor d(name);
        EXPECT_TRUE(d.data.borderless) << name;
        for (int margin : {d.data.left_right, d.data.bottom_top}) {
            EXPECT_GT(margin, 0) << name;
            // A margin in hundredths of a millimetre covers margin * 203 / 2540 dots, and keeping
            // that below one half gives this form without a division. The largest margin that
            // passes is 6 (6 * 406 = 2436); 7 gives 2842 and fails.
            EXPECT_LT(margin * kDpi * 2, 2540) << name;
        }
        // The default page itself stays borderless, although the driver's margins are above 0.
        EXPECT_EQ(d.data.media_default.left_margin, 0) << name;
        EXPECT_EQ(d.data.media_default.top_margin, 0) << name;
    }
}

// Clients check a size name's class against the unit of its size: a page in
// millimetres under an inch class (oe_58mm-receipt_48.05x200mm) failed IPP
// Everywhere's checks of media-supported, -default and -ready.
TEST(DriverTable, EveryMediaClassFitsTheUnitOfItsSize) {
    // roll and custom are in both sets because these two classes say nothing about the unit; the
    // others belong to one side.
    const std::set<std::string> metric{"iso", "jis", "jpn", "prc", "om", "roll", "custom"};
    const std::set<std::string> inch{"na", "asme", "roc", "oe", "roll", "custom"};
    for (const DriverModel& model : driverModels()) {
        std::vector<std::string> names(model.media.begin(), model.media.end());
        // The default is added by hand so that it is checked even if it is not among the offered
        // sizes.
        names.emplace_back(model.defaultMedia);
        for (const std::string& name : names) {
            // The unit is the last two characters and the class is what stands before the first
            // underscore: om_58mm-receipt_48.05x200mm gives "mm" and "om".
            const std::string unit = name.substr(name.size() - 2);
            ASSERT_TRUE(unit == "mm" || unit == "in") << name;
            EXPECT_TRUE((unit == "mm" ? metric : inch).contains(name.substr(0, name.find('_')))) << name;
        }
    }
}

// What PAPPL leaves out of a printer's description, or sets otherwise, for
// every driver: an upright default orientation (PAPPL's is "none"), no
// preferred-attributes, "auto" the only rendering intent, a plain back side.
TEST(DriverTable, UprightByDefaultAndTheDescriptionAddedToPappls) {
    for (const DriverModel& model : driverModels()) {
        DataFor d(model.name);
        EXPECT_EQ(d.data.orient_default, IPP_ORIENT_PORTRAIT) << model.name;
        // The lookup asks for the value type as well as the name, so an attribute of this name
        // with another type comes back null and fails the next line.
        ipp_attribute_t* preferred = ippFindAttribute(d.attrs, "preferred-attributes-supported", IPP_TAG_BOOLEAN);
        ASSERT_NE(preferred, nullptr) << model.name;
        EXPECT_EQ(ippGetCount(preferred), 1);
        EXPECT_FALSE(ippGetBoolean(preferred, 0));
        for (const auto& [name, value] : {std::pair{"print-rendering-intent-supported", "auto"},
                                          std::pair{"print-rendering-intent-default", "auto"},
                                          std::pair{"pwg-raster-document-sheet-back", "normal"}}) {
            ipp_attribute_t* attr = ippFindAttribute(d.attrs, name, IPP_TAG_KEYWORD);
            ASSERT_NE(attr, nullptr) << model.name << " " << name;
            // One value and no more: a second keyword would offer clients a choice that this list
            // rules out.
            EXPECT_EQ(ippGetCount(attr), 1) << model.name << " " << name;
            EXPECT_STREQ(ippGetString(attr, 0, nullptr), value) << model.name << " " << name;
        }
    }
}

// A printer saved with a name the driver no longer lists gets the listed
// name of its size; a listed name, a size not listed, and a roll's bounds
// (no page is that size) keep theirs.
TEST(DriverTable, SavedMediaNamesByTheSizeTheDriverLists) {
    struct Case {
        const char* driver;
        const char* saved;
        int width, length;
        const char* listed;  // null: kept
    };
    // The custom 48.05 x 1000 mm row is as long as the roll's upper bound, 100000. A search by
    // size alone could answer it with the roll_max_ name, so the expected null shows that bounds
    // are passed over. The Letter row covers a size that the label driver does not have at all.
    for (const Case& c : {
             Case{"escpos_58mm", "oe_58mm-receipt_48.05x200mm", 4805, 20000, "om_58mm-receipt_48.05x200mm"},
             Case{"escpos_80mm", "oe_80mm-receipt_72.08x200mm", 7208, 20000, "om_80mm-receipt_72.08x200mm"},
             Case{"escpos_58mm", "om_58mm-receipt_48.05x200mm", 4805, 20000, nullptr},
             Case{"escpos_58mm", "oe_80mm-receipt_72.08x200mm", 7208, 20000, nullptr},
             Case{"escpos_58mm", "custom_48.05x1000mm_48.05x1000mm", 4805, 100000, nullptr},
             Case{"tspl_labels", "na_letter_8.5x11in", 21590, 27940, nullptr},
             Case{"tspl_labels", "om_40x30mm_40x30mm", 4000, 3000, nullptr},
         }) {
        // The saved name and the size are set separately, as they are two fields of the media
        // record; the size is what ties an outdated name to a listed one.
        pappl_media_col_t col{};
        std::snprintf(col.size_name, sizeof col.size_name, "%s", c.saved);
        col.size_width = c.width;
        col.size_length = c.length;
        const char* listed = listedMediaName(*findDriver(c.driver), col);
        if (c.listed == nullptr)
            EXPECT_EQ(listed, nullptr) << c.driver << " " << c.saved << " -> " << listed;
        else
            EXPECT_STREQ(listed, c.listed) << c.driver << " " << c.saved;
    }
}

// --- Options read from the job --------------------------------------------

TEST(JobOptions, CutKeywords) {
    EXPECT_EQ(cutAfterFromKeyword("none"), CutAfter::nothing);
    EXPECT_EQ(cutAfterFromKeyword("page"), CutAfter::eachPage);
    EXPECT_EQ(cutAfterFromKeyword("job"), CutAfter::job);
    // Without a keyword, or with one that is not offered, the cut falls back to the default of the
    // receipt-cut option.
    EXPECT_EQ(cutAfterFromKeyword(nullptr), CutAfter::job);
    EXPECT_EQ(cutAfterFromKeyword("sometimes"), CutAfter::job);
}

TEST(JobOptions, TrimKeywords) {
    EXPECT_EQ(blankTrimFromKeyword("top-and-bottom"), BlankTrim::topAndBottom);
    EXPECT_EQ(blankTrimFromKeyword("bottom"), BlankTrim::bottom);
    EXPECT_EQ(blankTrimFromKeyword("none"), BlankTrim::none);
    EXPECT_EQ(blankTrimFromKeyword(nullptr), BlankTrim::topAndBottom);
    // A near miss is not matched in part: "top" is no offered value and gives the default, which
    // also trims the bottom.
    EXPECT_EQ(blankTrimFromKeyword("top"), BlankTrim::topAndBottom);
}

TEST(JobOptions, LabelStockInTheUnitItIsSoldIn) {
    // Sizes go in as hundredths of a millimetre and come out as hundredths of the label's own
    // unit. For this one 10160 / 25.4 is 400, or 4.00 in, and the gap of 200 is 7.87, rounded to
    // 8. The metric label below keeps its numbers.
    const drivers::LabelMedia inches = labelMediaFor("na_index-4x6_4x6in", 10160, 15240, 200);
    EXPECT_EQ(inches.unit, drivers::LengthUnit::inch);
    EXPECT_EQ(inches.width, 400U);
    EXPECT_EQ(inches.height, 600U);
    EXPECT_EQ(inches.gap, 8U);  // 2 mm
    const drivers::LabelMedia metric = labelMediaFor("om_40x30mm_40x30mm", 4000, 3000, 200);
    EXPECT_EQ(metric.unit, drivers::LengthUnit::millimetre);
    EXPECT_EQ(metric.width, 4000U);
    EXPECT_EQ(metric.height, 3000U);
    EXPECT_EQ(metric.gap, 200U);
}

// --- Page bounds -----------------------------------------------------------

// A client's page header: `width` x `height` pixels of `bits` in `space`,
// lines of `lineBytes` (0: as many as the pixels take).
cups_page_header2_t clientHeader(unsigned width, unsigned height, unsigned bits = 8,
                                 cups_cspace_t space = CUPS_CSPACE_SW, unsigned lineBytes = 0) {
    cups_page_header2_t h{};
    h.cupsWidth = width;
    h.cupsHeight = height;
    h.cupsBitsPerPixel = bits;
    h.cupsBitsPerColor = bits;
    h.cupsColorSpace = space;
    // Rounds up to whole bytes: 387 pixels of 1 bit take (387 + 7) / 8 = 49. The width is widened
    // to 64 bits first, because the product with the bits could pass 32 bits. As 0 asks for this
    // calculation, a row that wants an unfitting length has to name it.
    h.cupsBytesPerLine = lineBytes != 0 ? lineBytes : static_cast<unsigned>((std::uint64_t{width} * bits + 7) / 8);
    return h;
}

struct LimitCase {
    const char* what;
    const char* driver;
    unsigned maxWidth;  // the head's dots and kRoundingDots
    unsigned maxLines;  // the longest media at 203 dpi, rounded up, and kRoundingDots
};

std::ostream& operator<<(std::ostream& out, const LimitCase& c) { return out << c.what; }

class PageBounds : public ::testing::TestWithParam<LimitCase> {};

// The largest page passes the check and is started, drawn and encoded; a
// dot wider or a line longer is refused.
TEST_P(PageBounds, LargestPageAcceptedAndPrintedOneMoreRefused) {
    const LimitCase& c = GetParam();
    const DriverModel* model = findDriver(c.driver);
    ASSERT_NE(model, nullptr);
    const PageLimits limits = pageLimitsFor(*model);
    // Both limits end in the 3 dots of kRoundingDots. For 58 mm, 384 + 3 is 387, and 7992.1 lines
    // round up to 7993, plus 3 is 7996. For labels it is 832 + 3 and 1218 + 3.
    EXPECT_EQ(limits.maxWidth, c.maxWidth);
    EXPECT_EQ(limits.maxLines, c.maxLines);

    for (unsigned bits : {1U, 8U}) {
        // In the 1-bit space K a set bit is black, in 8-bit SW a 0 is black; the fill of the black
        // line below follows this.
        const cups_cspace_t space = bits == 1 ? CUPS_CSPACE_K : CUPS_CSPACE_SW;
        const auto checked = checkPage(clientHeader(c.maxWidth, c.maxLines, bits, space), limits);
        ASSERT_TRUE(std::holds_alternative<PageHeader>(checked)) << bits << " bits";
        const PageHeader& page = std::get<PageHeader>(checked);
        EXPECT_EQ(page.width, c.maxWidth);
        EXPECT_EQ(page.height, c.maxLines);
        EXPECT_EQ(page.pixels, bits == 1 ? Pixels::black1 : Pixels::grey8);

        JobSettings s;
        // Family and head width come from the model, so the same body runs the receipt encoder for
        // two rows and the label encoder for the third.
        s.family = model->family;
        s.headDots = model->headDots;
        s.label = labelMediaFor("na_index-4x6_4x6in", 10160, 15240, 200);
        RasterJob job(s);
        ASSERT_TRUE(job.startPage(page));
        // Black lines, the pixels past the head's dots included.
        const std::vector<std::uint8_t> line((c.maxWidth * bits + 7) / 8, bits == 1 ? 0xFF : 0x00);
        // One buffer serves for all lines, since they are alike. A page black from top to bottom
        // also gives the trimming nothing to remove, which the byte count below relies on.
        for (std::size_t y = 0; y < page.height; ++y) job.writeLine(y, line.data());
        job.endPage();
        // For 58 mm the floor is 384 / 8 * 7996 = 383808 bytes. It is a lower bound, as the
        // commands around the dots add to it.
        const Bytes bytes = job.endJob();
        // At least every dot of the head on every line went out.
        EXPECT_GE(bytes.size(), model->headDots / 8 * c.maxLines) << bits << " bits";
    }

    // The other side is 1 in both headers, so the side that is one too large is the one reason
    // left for a refusal.
    EXPECT_TRUE(std::holds_alternative<PageRefused>(checkPage(clientHeader(c.maxWidth + 1, 1), limits)));
    EXPECT_TRUE(std::holds_alternative<PageRefused>(checkPage(clientHeader(1, c.maxLines + 1), limits)));
}

// 58 and 80 mm: the roll's longest page, 1000 mm (7992.1 lines); labels:
// the longest offered, 4 x 6 in (1218 lines).
INSTANTIATE_TEST_SUITE_P(Models, PageBounds,
                         ::testing::Values(LimitCase{"58 mm", "escpos_58mm", 387, 7996},
                                           LimitCase{"80 mm", "escpos_80mm", 579, 7996},
                                           LimitCase{"labels", "tspl_labels", 835, 1221}),
                         testing_support::caseName<LimitCase>);

struct HostileCase {
    const char* what;
    cups_page_header2_t header;
    const char* reasonHas;  // a part of the refusal's sentence
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.what; }

class HostileHeader : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileHeader, RefusedWithAReason) {
    const HostileCase& c = GetParam();
    // All rows are held against the 80 mm model, whose numbers appear in the expected reasons: a
    // head of 576 dots and at most 7996 lines.
    const auto checked = checkPage(c.header, pageLimitsFor(*findDriver("escpos_80mm")));
    ASSERT_TRUE(std::holds_alternative<PageRefused>(checked));
    EXPECT_NE(std::get<PageRefused>(checked).reason.find(c.reasonHas), std::string::npos)
        << std::get<PageRefused>(checked).reason;
}

// The largest 32-bit value, where unsigned arithmetic wraps: kMost + 7 is 6. A limit check that
// adds or multiplies in 32 bits before comparing would take such a size for a small one.
constexpr unsigned kMost = 0xFFFFFFFFU;

// The line length must fit the pixels exactly: 576 grey pixels need 576 bytes, so both 577 and 72
// are refused, and 72 is what the same width takes at 1 bit. The widest row gives a line length of
// 1 and still expects the width to be named, which fixes the order of the two checks. The row
// without bits sets 1 byte because the calculated length would be 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileHeader,
    ::testing::Values(
        HostileCase{"height 2 to the 32 less 1", clientHeader(576, kMost), "4294967295 lines long"},
        HostileCase{"ten million lines", clientHeader(576, 10000000), "at most 7996 (1000 mm)"},
        HostileCase{"width 2 to the 32 less 1", clientHeader(kMost, 100, 8, CUPS_CSPACE_SW, 1), "dots wide"},
        HostileCase{"wider than the head", clientHeader(832, 100), "the printer's head has 576"},
        HostileCase{"no width", clientHeader(0, 100), "no size"},
        HostileCase{"no height", clientHeader(576, 0), "no size"},
        HostileCase{"lines a byte longer than the pixels", clientHeader(576, 100, 8, CUPS_CSPACE_SW, 577),
                    "577 bytes"},
        HostileCase{"lines shorter than the pixels", clientHeader(576, 100, 8, CUPS_CSPACE_SW, 72), "72 bytes"},
        HostileCase{"black_1 lines of grey_8 length", clientHeader(576, 100, 1, CUPS_CSPACE_K, 576), "576 bytes"},
        HostileCase{"16-bit grey", clientHeader(576, 100, 16), "16 bits a pixel"},
        HostileCase{"24-bit RGB", clientHeader(576, 100, 24, CUPS_CSPACE_SRGB), "24 bits a pixel"},
        HostileCase{"8-bit sRGB", clientHeader(576, 100, 8, CUPS_CSPACE_SRGB), "colour space"},
        HostileCase{"1-bit white is 1", clientHeader(576, 100, 1, CUPS_CSPACE_W), "1 bits a pixel"},
        HostileCase{"no bits", clientHeader(576, 100, 0, CUPS_CSPACE_SW, 1), "0 bits a pixel"}),
    testing_support::caseName<HostileCase>);

// --- The raster path on synthetic lines ----------------------------------

// A page given as rows of '#' (black) and '.' (white).
using Drawing = std::vector<std::string>;

// One byte per pixel. The defaults are grey, where 0 is black; passing 255 and 0 the other way
// round makes a black_8 line from the same drawing.
std::vector<std::uint8_t> greyLine(const std::string& row, std::uint8_t black = 0, std::uint8_t white = 255) {
    std::vector<std::uint8_t> line;
    for (char c : row) line.push_back(c == '#' ? black : white);
    return line;
}

// Packs 8 pixels to a byte, the leftmost in the highest bit. "#..........#" gives 0x80 0x10, as
// pixel 11 is bit 0x80 >> 3 of the second byte. With noise the 4 unused bits are set as well and
// the second byte becomes 0x1F.
std::vector<std::uint8_t> bitLine(const std::string& row, bool noisyPadding) {
    std::vector<std::uint8_t> line(MonoPage::bytesPerRow(row.size()), 0);
    for (std::size_t x = 0; x < row.size(); ++x) {
        if (row[x] == '#') line[x / 8] |= static_cast<std::uint8_t>(0x80U >> (x % 8));
    }
    // The bits after the line's last pixel are not the page's.
    if (noisyPadding && row.size() % 8 != 0) line.back() |= static_cast<std::uint8_t>(0xFFU >> (row.size() % 8));
    return line;
}

// The width need not be that of the drawing: columns past the end of a row stay white, and dots
// past the width are left out. This is how the tests state what a wider or narrower head makes of
// a page.
MonoPage monoOf(const Drawing& rows, std::size_t width) {
    MonoPage page = MonoPage::blank(width, rows.size());
    for (std::size_t y = 0; y < rows.size(); ++y) {
        for (std::size_t x = 0; x < rows[y].size() && x < width; ++x) {
            if (rows[y][x] == '#') page.setBlack(x, y);
        }
    }
    return page;
}

// Sends one whole page in the order a job expects. The first row gives the width for all, so rows
// must be equally long, or the job would read past a shorter line. The line buffer lives for one
// call, which means writeLine has to be done with the pointer when it returns. black_1 lines are
// sent with noise in their unused bits.
void feedPage(RasterJob& job, const Drawing& rows, Pixels pixels) {
    const std::size_t width = rows.empty() ? 0 : rows[0].size();
    job.startPage({width, rows.size(), pixels});
    for (std::size_t y = 0; y < rows.size(); ++y) {
        std::vector<std::uint8_t> line;
        switch (pixels) {
            case Pixels::grey8: line = greyLine(rows[y]); break;
            case Pixels::black8: line = greyLine(rows[y], 255, 0); break;
            case Pixels::black1: line = bitLine(rows[y], true); break;
        }
        job.writeLine(y, line.data());
    }
    job.endPage();
}

// The expected bytes of a receipt page. Blank rows at the end go, such as the third of pageA;
// blank rows at the top would stay, which is no concern for pageA and pageB, as both have dots in
// their first row.
Bytes receipt(const MonoPage& page, bool cut) {
    drivers::EscPosPageOptions options;
    options.trimTrailingBlank = true;
    options.cut = cut;
    return drivers::escposPage(page, options);
}

// Trim, halftone and the other settings keep the defaults of JobSettings; tests that need
// something else set it on the result.
JobSettings receiptSettings(std::size_t headDots, CutAfter cut) {
    JobSettings s;
    s.family = Family::escpos;
    s.headDots = headDots;
    s.cut = cut;
    return s;
}

// Both pages are 12 pixels wide, not a multiple of 8, so black_1 lines end in a partly used byte.
const Drawing pageA{"#..........#", "..##....##..", "............"};
const Drawing pageB{"############", "#..........#"};

struct ReceiptJobCase {
    const char* what;
    CutAfter cut;
    Pixels pixels;
    std::vector<Drawing> pages;
    Bytes expected;
};

std::ostream& operator<<(std::ostream& out, const ReceiptJobCase& c) { return out << c.what; }

class ReceiptJob : public ::testing::TestWithParam<ReceiptJobCase> {};

// A 16-dot head: the 12-pixel pages are white over their last 4 dots.
TEST_P(ReceiptJob, Table) {
    const ReceiptJobCase& c = GetParam();
    RasterJob job(receiptSettings(16, c.cut));
    for (const Drawing& page : c.pages) feedPage(job, page, c.pixels);
    EXPECT_EQ(job.endJob(), c.expected);
}

// Expected once before the first page, however many follow. A job without a page does not get it
// either: that row expects no bytes at all.
const Bytes start = drivers::escposJobStart();

// The cut is the last argument of receipt: cutting after the job gives false for pageA and true
// for pageB, and cutting after each page gives true twice. The black_1 and black_8 rows expect the
// bytes of the same drawing, so the pixel format must leave no trace in the output.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiptJob,
    ::testing::Values(
        ReceiptJobCase{"grey lines, cut after the job: the last page only",
                       CutAfter::job, Pixels::grey8, {pageA, pageB},
                       start + receipt(monoOf(pageA, 16), false) + receipt(monoOf(pageB, 16), true)},
        ReceiptJobCase{"cut after each page", CutAfter::eachPage, Pixels::grey8, {pageA, pageB},
                       start + receipt(monoOf(pageA, 16), true) + receipt(monoOf(pageB, 16), true)},
        ReceiptJobCase{"no cut", CutAfter::nothing, Pixels::grey8, {pageA, pageB},
                       start + receipt(monoOf(pageA, 16), false) + receipt(monoOf(pageB, 16), false)},
        ReceiptJobCase{"one page, cut after the job", CutAfter::job, Pixels::grey8, {pageB},
                       start + receipt(monoOf(pageB, 16), true)},
        ReceiptJobCase{"black_1 lines with noise past their last pixel", CutAfter::job, Pixels::black1, {pageA},
                       start + receipt(monoOf(pageA, 16), true)},
        ReceiptJobCase{"black_8 lines, 255 is black", CutAfter::job, Pixels::black8, {pageA},
                       start + receipt(monoOf(pageA, 16), true)},
        ReceiptJobCase{"blank page: no rows, only its cut", CutAfter::job, Pixels::grey8, {Drawing{"....", "...."}},
                       start + receipt(MonoPage::blank(16, 0), true)},
        ReceiptJobCase{"no page at all: nothing", CutAfter::job, Pixels::grey8, {}, Bytes{}}),
    testing_support::caseName<ReceiptJobCase>);

TEST(ReceiptWidth, WiderLinesLoseTheirRightEndNarrowerAreWhiteToTheRight) {
    // Dots 0 and 7 are the ends of the 8-dot head and have to stay; the two black pixels at 12 and
    // 13 lie past it and must go.
    const std::string wide = "#" + std::string(6, '.') + "#" + std::string(4, '.') + "##";  // 14 pixels
    RasterJob job(receiptSettings(8, CutAfter::nothing));
    feedPage(job, {wide}, Pixels::grey8);
    // As a black_1 line "###" is 0xE0, and with the 5 unused bits set it is sent as 0xFF. White to
    // the right is therefore right only if the job masks these bits.
    feedPage(job, {"###"}, Pixels::black1);
    const Bytes expected = start + receipt(monoOf({"#......#"}, 8), false) + receipt(monoOf({"###....."}, 8), false);
    EXPECT_EQ(job.endJob(), expected);
}

TEST(ReceiptLines, LinesPastThePageAreIgnored) {
    RasterJob job(receiptSettings(8, CutAfter::nothing));
    // The page has a single line, so the valid index is 0. The write at index 1 must neither add a
    // row nor disturb the first.
    job.startPage({8, 1, Pixels::grey8});
    const auto black = greyLine("########");
    job.writeLine(0, black.data());
    job.writeLine(1, black.data());
    job.endPage();
    EXPECT_EQ(job.endJob(), start + receipt(monoOf({"########"}, 8), false));
}

TEST(ReceiptGrey, HalftonedAsTheJobAsks) {
    // A flat mid grey: error diffusion makes about half of it black, the
    // threshold none of it (128 is not darker than the middle).
    drivers::GreyPage grey{64, 32, std::vector<std::uint8_t>(64 * 32, 128)};
    for (drivers::Halftone halftone : {drivers::Halftone::errorDiffusion, drivers::Halftone::threshold}) {
        JobSettings s = receiptSettings(64, CutAfter::nothing);
        s.halftone = halftone;
        RasterJob job(s);
        job.startPage({64, 32, Pixels::grey8});
        for (std::size_t y = 0; y < 32; ++y) job.writeLine(y, grey.pixels.data() + y * 64);
        job.endPage();
        // The expected page comes from the same toMono the drivers offer, so the comparison shows
        // that the job applies the halftone it was asked for. What the halftone itself does is
        // checked by counting dots.
        const MonoPage expected = drivers::toMono(grey, halftone);
        EXPECT_EQ(job.endJob(), start + receipt(expected, false));
        std::size_t blackDots = 0;
        for (std::size_t y = 0; y < 32; ++y) {
            for (std::size_t x = 0; x < 64; ++x) blackDots += expected.black(x, y) ? 1 : 0;
        }
        if (halftone == drivers::Halftone::threshold) {
            EXPECT_EQ(blackDots, 0U);
        } else {
            // Of 2048 dots, between 922 and 1126 may be black. The margin is there because error
            // diffusion does not hit one half exactly.
            EXPECT_NEAR(static_cast<double>(blackDots) / (64.0 * 32.0), 0.5, 0.05);
        }
    }
}

// The rows of a page a receipt is fed, by the printer's trim: each case's
// page, then what prints of it. Rows between dots always stay.
struct TrimCase {
    const char* what;
    BlankTrim trim;
    // Goes to pictureOnly. The two rows that set it lose the blank at both ends, although their
    // trim is none and bottom.
    bool picture;
    Drawing page;
    Drawing printed;
};

std::ostream& operator<<(std::ostream& out, const TrimCase& c) { return out << c.what; }

class ReceiptTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(ReceiptTrim, Table) {
    const TrimCase& c = GetParam();
    JobSettings s = receiptSettings(8, CutAfter::job);
    s.trim = c.trim;
    s.pictureOnly = c.picture;
    RasterJob job(s);
    feedPage(job, c.page, Pixels::grey8);
    // The expected rows as they are: no trimming in the encoding.
    drivers::EscPosPageOptions asDrawn;
    // The job has one page and cuts after the job, so that page carries the cut.
    asDrawn.cut = true;
    EXPECT_EQ(job.endJob(), start + drivers::escposPage(monoOf(c.printed, 8), asDrawn));
}

// Dots are in rows 2 and 4 of 7, with a blank row between them. Trimming both ends leaves rows 2
// to 4, which is content; trimming the bottom leaves rows 0 to 4. Row 3 stays either way.
const Drawing centred{"....", "....", "#..#", "....", ".##.", "....", "...."};
const Drawing atTop{"#..#", ".##.", "....", "...."};
const Drawing atBottom{"....", "....", "#..#", ".##."};
const Drawing content{"#..#", "....", ".##."};
const Drawing blankPage{"....", "....", "...."};

// The blank page separates the trims most clearly: with top and bottom, or bottom, no row is left
// and the cut still goes out, while with none its three white rows are fed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiptTrim,
    ::testing::Values(
        TrimCase{"top and bottom, content in the middle", BlankTrim::topAndBottom, false, centred, content},
        TrimCase{"top and bottom, content at the top", BlankTrim::topAndBottom, false, atTop, {"#..#", ".##."}},
        TrimCase{"top and bottom, content at the bottom", BlankTrim::topAndBottom, false, atBottom,
                 {"#..#", ".##."}},
        TrimCase{"top and bottom, no blank at either end", BlankTrim::topAndBottom, false, content, content},
        TrimCase{"top and bottom, a blank page is no row, only the cut", BlankTrim::topAndBottom, false, blankPage, {}},
        TrimCase{"bottom, content in the middle keeps the blank above", BlankTrim::bottom, false, centred,
                 {"....", "....", "#..#", "....", ".##."}},
        TrimCase{"bottom, content at the bottom as sent", BlankTrim::bottom, false, atBottom, atBottom},
        TrimCase{"bottom, a blank page is no row, only the cut", BlankTrim::bottom, false, blankPage, {}},
        TrimCase{"none, the page as sent", BlankTrim::none, false, centred, centred},
        TrimCase{"none, a blank page fed whole", BlankTrim::none, false, blankPage, blankPage},
        TrimCase{"a picture loses its blank whatever the trim", BlankTrim::none, true, centred, content},
        TrimCase{"a picture, bottom", BlankTrim::bottom, true, centred, content}),
    testing_support::caseName<TrimCase>);

TEST(ReceiptTrim, EachPageOfAJobTrimmedOnItsOwn) {
    RasterJob job(receiptSettings(8, CutAfter::nothing));
    feedPage(job, centred, Pixels::grey8);
    // The page before ended in two blank rows and this one begins with two. Blanks have to be
    // counted afresh for each page, or rows would be missing or left over here.
    feedPage(job, atBottom, Pixels::black1);
    // The default options neither trim nor cut, so the rows below are encoded exactly as drawn.
    const drivers::EscPosPageOptions asDrawn;
    EXPECT_EQ(job.endJob(), start + drivers::escposPage(monoOf(content, 8), asDrawn) +
                                drivers::escposPage(monoOf({"#..#", ".##."}, 8), asDrawn));
}

TEST(LabelJob, EachPageALabelAtItsOwnWidth) {
    JobSettings s;
    s.family = Family::tspl;
    s.headDots = 832;
    s.label = labelMediaFor("om_40x30mm_40x30mm", 4000, 3000, 200);
    RasterJob job(s);
    feedPage(job, pageA, Pixels::grey8);
    feedPage(job, pageB, Pixels::black1);
    // The labels are expected at 12 pixels, not filled up to the head's 832 dots as a receipt is,
    // and the blank last row of pageA is handed to the encoder along with the others.
    const Bytes expected = drivers::tsplLabel(monoOf(pageA, 12), s.label) + drivers::tsplLabel(monoOf(pageB, 12), s.label);
    EXPECT_EQ(job.endJob(), expected);
}

// Pages taken as they end add up to the job the end gives whole: the job's
// start once, the cut on the last page only.
TEST(ReceiptPages, BytesTakenPageByPageAreTheWholeJob) {
    // Two jobs get the same pages: one is read once at the end, the other after each page. The
    // pieces must neither repeat nor lose a byte.
    RasterJob whole(receiptSettings(16, CutAfter::job));
    RasterJob taken(receiptSettings(16, CutAfter::job));
    Bytes pieces;
    for (const Drawing* page : {&pageA, &pageB, &pageA}) {
        feedPage(whole, *page, Pixels::grey8);
        feedPage(taken, *page, Pixels::grey8);
        pieces = pieces + taken.takeBytes();
    }
    // Three pages have ended, yet the pieces hold two. The job cannot know whether a page is the
    // last until another one starts or the job ends, and the cut depends on that, so the newest
    // page is held back. endJob then gives it out with its cut.
    EXPECT_EQ(pieces, start + receipt(monoOf(pageA, 16), false) + receipt(monoOf(pageB, 16), false));
    EXPECT_EQ(pieces + taken.endJob(), whole.endJob());
}

TEST(LabelJob, WiderThanTheHeadCutToIt) {
    JobSettings s;
    s.family = Family::tspl;
    s.headDots = 8;
    s.label = labelMediaFor("om_40x30mm_40x30mm", 4000, 3000, 200);
    RasterJob job(s);
    // The head has 8 dots, columns 0 to 7. The first row keeps its dot at 0 and loses those at 8
    // and 9; the second has its one dot at 8, so it turns blank but remains a row of the label.
    feedPage(job, {"#.......##", "........#."}, Pixels::grey8);
    EXPECT_EQ(job.endJob(), drivers::tsplLabel(monoOf({"#.......", "........"}, 8), s.label));
}

}  // namespace
}  // namespace quill::printer_app
