// The printer application's JPEG decoding: what valid files decode to, and
// that damaged, cut short and oversized ones fail with a reason where
// libjpeg alone would warn and fill the rest grey. Fixtures are compressed
// here with libjpeg, then cut or damaged.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "printer_app/jpeg_filter.h"
#include "tests/case_name.h"

namespace quill::printer_app {
namespace {

using Bytes = std::vector<unsigned char>;

struct Picture {
    int width = 0;
    int height = 0;
    int components = 1;  // 1 grey, 3 RGB, 4 CMYK
    Bytes samples;
    bool progressive = false;
    int densityUnit = 0;  // JFIF: 0 none, 1 per inch, 2 per centimetre
    int xDensity = 1, yDensity = 1;
    std::vector<jpeg_scan_info> scans;  // a scan script of its own
};

Picture flat(int width, int height, Bytes pixel) {
    Picture p;
    p.width = width;
    p.height = height;
    p.components = static_cast<int>(pixel.size());
    for (int i = 0; i < width * height; ++i) p.samples.insert(p.samples.end(), pixel.begin(), pixel.end());
    return p;
}

// Noise, so that the entropy data spans kilobytes for cuts to land in.
Picture noise(int width, int height, int components) {
    Picture p = flat(width, height, Bytes(static_cast<std::size_t>(components)));
    std::uint32_t x = 12345;
    for (unsigned char& b : p.samples) b = static_cast<unsigned char>((x = x * 1103515245U + 12345U) >> 24);
    return p;
}

Picture withDensity(Picture p, int unit, int x, int y) {
    p.densityUnit = unit;
    p.xDensity = x;
    p.yDensity = y;
    return p;
}

Picture progressive(Picture p) {
    p.progressive = true;
    return p;
}

// Test fixtures only: libjpeg's default error manager ends the test program
// on an error, which fails the test.
Bytes encode(const Picture& p) {
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(p.width);
    info.image_height = static_cast<JDIMENSION>(p.height);
    info.input_components = p.components;
    info.in_color_space = p.components == 1 ? JCS_GRAYSCALE : p.components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    info.density_unit = static_cast<UINT8>(p.densityUnit);
    info.X_density = static_cast<UINT16>(p.xDensity);
    info.Y_density = static_cast<UINT16>(p.yDensity);
    if (p.progressive) jpeg_simple_progression(&info);
    if (!p.scans.empty()) {
        info.scan_info = p.scans.data();
        info.num_scans = static_cast<int>(p.scans.size());
    }
    jpeg_start_compress(&info, TRUE);
    const std::size_t rowBytes = static_cast<std::size_t>(p.width) * static_cast<unsigned>(p.components);
    while (info.next_scanline < info.image_height) {
        auto* row = const_cast<JSAMPROW>(p.samples.data() + info.next_scanline * rowBytes);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

const ImageLimits kRoomy{1 << 20, 1024, 1024};

DecodedImage decode(const Bytes& file, ImageLimits limits = kRoomy, int grey = 0) {
    // fmemopen refuses an empty buffer: an empty file is a real one.
    std::FILE* f = file.empty() ? std::tmpfile() : fmemopen(const_cast<unsigned char*>(file.data()), file.size(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "no stream";
        return {};
    }
    // grey: 1 asks for grey whatever the file, as print options of one colour do.
    DecodedImage image = grey != 0 ? decodeJpeg(f, limits, [](void*, int) { return 1; }) : decodeJpeg(f, limits);
    std::fclose(f);
    return image;
}

// The largest difference of a decoded sample from `expected`'s, pixel by pixel.
int maxDifference(const DecodedImage& image, const Bytes& expected) {
    int worst = 0;
    const std::size_t n = static_cast<std::size_t>(image.width) * image.height * image.depth;
    for (std::size_t i = 0; i < n; ++i)
        worst = std::max(worst, std::abs(image.pixels.get()[i] - expected[i % expected.size()]));
    return worst;
}

// The offset of the first marker 0xFF `code` in the file.
std::size_t markerAt(const Bytes& file, unsigned char code) {
    for (std::size_t at = 2; at + 1 < file.size(); ++at)
        if (file[at] == 0xff && file[at + 1] == code) return at;
    ADD_FAILURE() << "no marker " << int{code};
    return 0;
}

// Where the entropy data of the first scan begins: after its SOS segment.
std::size_t entropyAt(const Bytes& file) {
    const std::size_t sos = markerAt(file, 0xda);
    return sos + 2 + (std::size_t{file[sos + 2]} << 8 | file[sos + 3]);
}

Bytes cut(Bytes file, std::size_t size) {
    file.resize(size);
    return file;
}

// --- Valid files ------------------------------------------------------------

struct ValidCase {
    const char* what;
    Picture picture;
    int grey;  // 1: the print options want grey
    int depth;
    Bytes pixel;  // what each decoded pixel is near
    int ppi;
};

const ValidCase kValid[] = {
    {"FlatGrey", flat(16, 8, {128}), 0, 1, {128}, 0},
    {"FlatRgb", flat(16, 8, {200, 100, 50}), 0, 3, {200, 100, 50}, 0},
    {"RgbAsGreyForGreyOptions", flat(16, 8, {90, 90, 90}), 1, 1, {90}, 0},
    {"Progressive", progressive(flat(24, 24, {30, 60, 220})), 0, 3, {30, 60, 220}, 0},
    {"DotsPerInch", withDensity(flat(8, 8, {7}), 1, 203, 203), 0, 1, {7}, 203},
    // 80 dots a centimetre is 203 dpi, the printers' own.
    {"DotsPerCentimetre", withDensity(flat(8, 8, {7}), 2, 80, 80), 0, 1, {7}, 203},
    // An aspect ratio without a unit says nothing of the size.
    {"AspectRatioOnly", withDensity(flat(8, 8, {7}), 0, 1, 1), 0, 1, {7}, 0},
};

class ValidJpeg : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidJpeg, DecodesWholeToNearlyItsPixels) {
    const ValidCase& c = GetParam();
    const DecodedImage image = decode(encode(c.picture), kRoomy, c.grey);
    ASSERT_EQ(image.error, ImageError::none) << image.message;
    ASSERT_NE(image.pixels, nullptr);
    EXPECT_EQ(image.width, c.picture.width);
    EXPECT_EQ(image.height, c.picture.height);
    EXPECT_EQ(image.depth, c.depth);
    EXPECT_EQ(image.ppi, c.ppi);
    EXPECT_LE(maxDifference(image, c.pixel), 3);
}

INSTANTIATE_TEST_SUITE_P(Jpeg, ValidJpeg, ::testing::ValuesIn(kValid), testing_support::caseName<ValidCase>);

// --- Damaged files ----------------------------------------------------------

// Every cut fails, the last byte of the end marker included: libjpeg would
// warn and print the missing part grey.
TEST(DamagedJpeg, EveryCutFailsAsCorrupt) {
    for (const Picture& p : {noise(64, 48, 1), noise(64, 48, 3), progressive(noise(64, 48, 3))}) {
        const Bytes good = encode(p);
        ASSERT_EQ(decode(good).error, ImageError::none);
        std::vector<std::size_t> sizes{good.size() - 1, good.size() - 2, entropyAt(good), entropyAt(good) + 1};
        for (std::size_t size = 0; size < good.size(); size += 61) sizes.push_back(size);
        for (const std::size_t size : sizes) {
            const DecodedImage image = decode(cut(good, size));
            EXPECT_EQ(image.error, ImageError::corrupt) << "cut at " << size << " of " << good.size();
            EXPECT_NE(image.message[0], '\0');
            EXPECT_EQ(image.pixels, nullptr);
        }
    }
}

struct DamagedCase {
    const char* what;
    Bytes file;
};

std::vector<DamagedCase> damagedCases() {
    const Bytes good = encode(noise(64, 48, 3));
    const std::size_t data = entropyAt(good);
    std::vector<DamagedCase> cases{{"Empty", {}}, {"NotAJpeg", Bytes(good.rbegin(), good.rend())}};
    // JPEG has no checksum: damage shows as Huffman codes that do not
    // decode, or data left over or missing at the end marker.
    const std::pair<const char*, std::size_t> flips[] = {
        {"FlippedAtStart", data + 10},
        {"FlippedInMiddle", data + (good.size() - data) / 2},
        {"FlippedAtEnd", good.size() - 40},
    };
    for (const auto& [what, at] : flips) {
        Bytes flipped = good;
        for (std::size_t i = at; i < at + 8; ++i) flipped[i] = static_cast<unsigned char>(flipped[i] ^ 0x5a);
        cases.push_back({what, flipped});
    }
    Bytes extra = good;
    extra.insert(extra.end() - 2, {1, 2, 3});  // bytes before the end marker
    cases.push_back({"ExtraneousDataBeforeEnd", extra});
    return cases;
}

class DamagedJpeg : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedJpeg, FailsAsCorruptWithLibjpegsReason) {
    const DecodedImage image = decode(GetParam().file);
    EXPECT_EQ(image.error, ImageError::corrupt);
    EXPECT_NE(image.message[0], '\0');
    EXPECT_EQ(image.pixels, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Jpeg, DamagedJpeg, ::testing::ValuesIn(damagedCases()),
                         testing_support::caseName<DamagedCase>);

// A valid progressive file of more scans than the bound: one component,
// each DC and AC band sent bit by bit (11 scans each, 704 in all).
TEST(DamagedJpeg, TooManyScansFail) {
    Picture p = flat(8, 8, {100});
    auto bitByBit = [&p](int ss, int se) {
        p.scans.push_back({1, {0}, ss, se, 0, 10});
        for (int al = 9; al >= 0; --al) p.scans.push_back({1, {0}, ss, se, al + 1, al});
    };
    bitByBit(0, 0);
    for (int k = 1; k < 64; ++k) bitByBit(k, k);
    ASSERT_GT(static_cast<int>(p.scans.size()), kMaxJpegScans);
    const DecodedImage image = decode(encode(p));
    EXPECT_EQ(image.error, ImageError::corrupt) << image.message;
    // Within the bound, the same way of sending decodes.
    p.scans.resize(11);
    p.scans.push_back({1, {0}, 1, 63, 0, 0});
    EXPECT_EQ(decode(encode(p)).error, ImageError::none);
}

// --- Limits -----------------------------------------------------------------

// An 8x8 file whose frame header then claims `width` x `height`: its data
// is far too short, so only a decoder that allocated first and read after
// would get past the header (and fail as cut short, not too large).
Bytes claiming(int width, int height, int components = 1) {
    Bytes file = encode(flat(8, 8, Bytes(static_cast<std::size_t>(components), 128)));
    const std::size_t sof = markerAt(file, 0xc0);
    file[sof + 5] = static_cast<unsigned char>(height >> 8);
    file[sof + 6] = static_cast<unsigned char>(height);
    file[sof + 7] = static_cast<unsigned char>(width >> 8);
    file[sof + 8] = static_cast<unsigned char>(width);
    return file;
}

struct LimitCase {
    const char* what;
    Bytes file;
    ImageLimits limits;
    ImageError error;
};

std::vector<LimitCase> limitCases() {
    const ImageLimits printers{48 << 20, 8192, 8192};
    return {
        {"BombOverWidthAndHeight", claiming(65500, 65500), printers, ImageError::tooLarge},
        {"OverWidth", claiming(8193, 1), printers, ImageError::tooLarge},
        {"OverHeight", claiming(1, 8193), printers, ImageError::tooLarge},
        // 8192 x 8192 RGB is 192 MiB decoded, over 48 MiB.
        {"OverBytes", claiming(8192, 8192, 3), printers, ImageError::tooLarge},
        {"ZeroWidth", claiming(0, 8), printers, ImageError::corrupt},
        {"AtEveryLimit", encode(flat(4, 2, {9})), {8, 4, 2}, ImageError::none},
        {"OneByteOver", encode(flat(4, 2, {9})), {7, 4, 2}, ImageError::tooLarge},
        {"NoLimitsSet", encode(flat(4, 2, {9})), {}, ImageError::tooLarge},
        {"NonSquarePixels", encode(withDensity(flat(8, 8, {0}), 1, 203, 101)), printers, ImageError::unprintable},
        // libjpeg turns CMYK into neither grey nor RGB; PAPPL's filter asked
        // for those too.
        {"Cmyk", encode(flat(8, 8, {0, 0, 0, 255})), printers, ImageError::unprintable},
    };
}

class JpegLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(JpegLimits, RefusedFromTheHeader) {
    const DecodedImage image = decode(GetParam().file, GetParam().limits);
    EXPECT_EQ(image.error, GetParam().error) << image.message;
    EXPECT_EQ(image.pixels == nullptr, GetParam().error != ImageError::none);
}

INSTANTIATE_TEST_SUITE_P(Jpeg, JpegLimits, ::testing::ValuesIn(limitCases()), testing_support::caseName<LimitCase>);

}  // namespace
}  // namespace quill::printer_app
