// The printer application's PNG decoding: what valid files decode to, and
// that damaged, cut short and oversized ones fail at once with a reason.
// Fixtures are written here with libpng, then cut or damaged.

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "printer_app/png_filter.h"
#include "tests/case_name.h"

namespace quill::printer_app {
namespace {

using Bytes = std::vector<unsigned char>;

struct Picture {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int colorType = PNG_COLOR_TYPE_GRAY;
    int bitDepth = 8;
    Bytes samples;  // packed rows, as png_write_row takes them
    std::vector<png_color> palette;
    Bytes paletteAlpha;  // tRNS for a palette
    bool interlaced = false;
    png_uint_32 xPpm = 0, yPpm = 0;  // pHYs, per metre
};

Picture picture(png_uint_32 width, png_uint_32 height, int colorType, int bitDepth, Bytes samples) {
    Picture p;
    p.width = width;
    p.height = height;
    p.colorType = colorType;
    p.bitDepth = bitDepth;
    p.samples = std::move(samples);
    return p;
}

Picture interlaced(Picture p) {
    p.interlaced = true;
    return p;
}

Picture withPpm(Picture p, png_uint_32 x, png_uint_32 y) {
    p.xPpm = x;
    p.yPpm = y;
    return p;
}

Picture withPalette(Picture p, std::vector<png_color> palette, Bytes alpha) {
    p.palette = std::move(palette);
    p.paletteAlpha = std::move(alpha);
    return p;
}

void appendTo(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// Test fixtures only: a libpng error fails the test through an empty result.
Bytes encode(const Picture& p) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, appendTo, nullptr);
    png_set_IHDR(png, info, p.width, p.height, p.bitDepth, p.colorType,
                 p.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!p.palette.empty()) png_set_PLTE(png, info, p.palette.data(), static_cast<int>(p.palette.size()));
    if (!p.paletteAlpha.empty())
        png_set_tRNS(png, info, p.paletteAlpha.data(), static_cast<int>(p.paletteAlpha.size()), nullptr);
    if (p.xPpm != 0) png_set_pHYs(png, info, p.xPpm, p.yPpm, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<png_bytep> rows;
    Bytes samples = p.samples;
    for (png_uint_32 y = 0; y < p.height; ++y) rows.push_back(samples.data() + y * rowBytes);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

DecodedImage decode(const Bytes& file, ImageLimits limits = {1 << 20, 1024, 1024}, int* warnings = nullptr) {
    // fmemopen refuses an empty buffer: an empty file is a real one.
    std::FILE* f = file.empty() ? std::tmpfile() : fmemopen(const_cast<unsigned char*>(file.data()), file.size(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "no stream";
        return {};
    }
    int ignored = 0;
    DecodedImage image = decodePng(
        f, limits, [](void* count, const char*) { ++*static_cast<int*>(count); }, warnings != nullptr ? warnings : &ignored);
    std::fclose(f);
    return image;
}

Bytes pixelsOf(const DecodedImage& image) {
    if (image.pixels == nullptr) return {};
    return Bytes(image.pixels.get(),
                 image.pixels.get() + static_cast<std::size_t>(image.width) * image.height * image.depth);
}

// --- Valid files ------------------------------------------------------------

struct ValidCase {
    const char* what;
    Picture picture;
    int depth;
    Bytes pixels;
    int ppi;
};

// 2x2 pictures unless said; a grey-and-alpha or palette pixel that is
// transparent comes out white, as on paper.
const ValidCase kValid[] = {
    {"Grey8", picture(2, 2, PNG_COLOR_TYPE_GRAY, 8, {0, 64, 128, 255}), 1, {0, 64, 128, 255}, 0},
    {"Rgb8",
     picture(2, 1, PNG_COLOR_TYPE_RGB, 8, {255, 0, 0, 0, 10, 200}),
     3,
     {255, 0, 0, 0, 10, 200},
     0},
    // Black and white, 1 bit a pixel: 0 and 255, not 0 and 1.
    {"Grey1", picture(3, 1, PNG_COLOR_TYPE_GRAY, 1, {0b10100000}), 1, {255, 0, 255}, 0},
    {"Grey4", picture(2, 1, PNG_COLOR_TYPE_GRAY, 4, {0xf0}), 1, {255, 0}, 0},
    // 16-bit samples scaled to 8: 0x8080 is 128.
    {"Grey16", picture(2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x80, 0x80, 0xff, 0xff}), 1, {128, 255}, 0},
    {"GreyAlphaOverWhite",
     picture(3, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0, 255, 0, 0, 0, 128}),
     1,
     {0, 255, 127},
     0},
    {"RgbAlphaOverWhite",
     picture(3, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {10, 20, 30, 255, 10, 20, 30, 0, 0, 0, 0, 128}),
     3,
     {10, 20, 30, 255, 255, 255, 127, 127, 127},
     0},
    {"PaletteWithTransparency",
     withPalette(picture(3, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1, 2}), {{255, 0, 0}, {0, 0, 255}, {9, 9, 9}},
                 {255, 255, 0}),
     3,
     {255, 0, 0, 0, 0, 255, 255, 255, 255},
     0},
    {"Interlaced",
     interlaced(picture(3, 3, PNG_COLOR_TYPE_GRAY, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9})),
     1,
     {1, 2, 3, 4, 5, 6, 7, 8, 9},
     0},
    // 8000 dots a metre is 203 dpi, the printers' own.
    {"Resolution", withPpm(picture(1, 1, PNG_COLOR_TYPE_GRAY, 8, {7}), 8000, 8000), 1, {7}, 203},
};

class ValidPng : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidPng, DecodesToTheseGreyOrRgbPixels) {
    const ValidCase& c = GetParam();
    const Bytes file = encode(c.picture);
    ASSERT_FALSE(file.empty());
    const DecodedImage image = decode(file);
    ASSERT_EQ(image.error, ImageError::none) << image.message;
    EXPECT_EQ(image.width, static_cast<int>(c.picture.width));
    EXPECT_EQ(image.height, static_cast<int>(c.picture.height));
    EXPECT_EQ(image.depth, c.depth);
    EXPECT_EQ(image.ppi, c.ppi);
    EXPECT_EQ(pixelsOf(image), c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Png, ValidPng, ::testing::ValuesIn(kValid), testing_support::caseName<ValidCase>);

// --- Damaged files ----------------------------------------------------------

// A picture whose IDAT spans several kilobytes, so that cuts land inside it.
Bytes noisePng() {
    Picture p = picture(64, 64, PNG_COLOR_TYPE_RGB, 8, Bytes(64 * 64 * 3));
    std::uint32_t x = 12345;
    for (unsigned char& b : p.samples) b = static_cast<unsigned char>((x = x * 1103515245U + 12345U) >> 24);
    return encode(p);
}

// The offset of the first chunk of `type`: its length field.
std::size_t chunkAt(const Bytes& file, const char* type) {
    for (std::size_t at = 8; at + 8 <= file.size();) {
        const std::uint32_t length = (std::uint32_t{file[at]} << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) |
                                     file[at + 3];
        if (std::memcmp(&file[at + 4], type, 4) == 0) return at;
        at += 12 + length;
    }
    ADD_FAILURE() << "no " << type;
    return 0;
}

std::uint32_t chunkLength(const Bytes& file, std::size_t at) {
    return (std::uint32_t{file[at]} << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
}

// Sets a chunk's CRC to match its type and data.
void fixCrc(Bytes& file, std::size_t at) {
    const std::uint32_t length = chunkLength(file, at);
    const uLong crc = crc32(0, &file[at + 4], 4 + length);
    for (int i = 0; i < 4; ++i) file[at + 8 + length + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
}

Bytes cut(Bytes file, std::size_t size) {
    file.resize(size);
    return file;
}

struct DamagedCase {
    const char* what;
    Bytes file;
};

std::vector<DamagedCase> damagedCases() {
    const Bytes good = noisePng();
    const std::size_t idat = chunkAt(good, "IDAT");
    std::vector<DamagedCase> cases{
        {"Empty", {}},
        {"SignatureOnly", cut(good, 8)},
        {"CutAfterHeader", cut(good, idat)},
        {"CutInsideImageData", cut(good, idat + 8 + chunkLength(good, idat) / 2)},
        // The pixels are all there; the IDAT's CRC and the end are not.
        {"CutBeforeImageDataCrc", cut(good, idat + 8 + chunkLength(good, idat))},
        {"NotAPng", Bytes(good.rbegin(), good.rend())},
    };
    Bytes badCrc = good;
    badCrc[idat + 8 + chunkLength(good, idat)] ^= 0x01;
    cases.push_back({"ImageDataCrcWrong", badCrc});
    // Damaged compressed data with a CRC that matches it: zlib's error.
    Bytes badData = good;
    for (std::size_t i = idat + 8 + 100; i < idat + 8 + 164; ++i) badData[i] ^= 0x5a;
    fixCrc(badData, idat);
    cases.push_back({"ImageDataGarbled", badData});
    return cases;
}

class DamagedPng : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedPng, FailsAsCorruptWithLibpngsReasonAndNoPixels) {
    const DecodedImage image = decode(GetParam().file);
    EXPECT_EQ(image.error, ImageError::corrupt);
    EXPECT_NE(image.message[0], '\0');
    EXPECT_EQ(image.pixels, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Png, DamagedPng, ::testing::ValuesIn(damagedCases()),
                         testing_support::caseName<DamagedCase>);

// Every cut before the end of the image data fails; what follows the image
// data (IEND) is not read.
TEST(DamagedPng, EveryCutFails) {
    const Bytes good = noisePng();
    ASSERT_EQ(decode(good).error, ImageError::none);
    const std::size_t end = chunkAt(good, "IEND");
    for (std::size_t size = 0; size < end; size += 97)
        EXPECT_EQ(decode(cut(good, size)).error, ImageError::corrupt) << "cut at " << size;
}

// --- Limits -----------------------------------------------------------------

// A 1x1 grey PNG whose header then claims `width` x `height`: the image data
// is far too short for it, so only a decoder that allocated first and read
// after would get further than the header.
Bytes claiming(png_uint_32 width, png_uint_32 height, int colorType = PNG_COLOR_TYPE_GRAY) {
    Bytes file = encode(picture(1, 1, colorType, 8, Bytes(colorType == PNG_COLOR_TYPE_RGB ? 3 : 1)));
    const std::size_t ihdr = chunkAt(file, "IHDR");
    for (int i = 0; i < 4; ++i) {
        file[ihdr + 8 + i] = static_cast<unsigned char>(width >> (24 - 8 * i));
        file[ihdr + 12 + i] = static_cast<unsigned char>(height >> (24 - 8 * i));
    }
    fixCrc(file, ihdr);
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
        {"BombOverWidthAndHeight", claiming(16384, 16384), printers, ImageError::tooLarge},
        {"OverWidth", claiming(8193, 1), printers, ImageError::tooLarge},
        {"OverHeight", claiming(1, 8193), printers, ImageError::tooLarge},
        // 8192 x 8192 RGB is 192 MiB decoded, over 48 MiB.
        {"OverBytes", claiming(8192, 8192, PNG_COLOR_TYPE_RGB), printers, ImageError::tooLarge},
        {"ZeroWidth", claiming(0, 1), printers, ImageError::corrupt},
        {"BeyondPngsOwnBound", claiming(0x80000000U, 1), printers, ImageError::corrupt},
        {"AtEveryLimit", encode(picture(4, 2, PNG_COLOR_TYPE_GRAY, 8, Bytes(8))), {8, 4, 2}, ImageError::none},
        {"OneByteOver", encode(picture(4, 2, PNG_COLOR_TYPE_GRAY, 8, Bytes(8))), {7, 4, 2}, ImageError::tooLarge},
        {"NonSquarePixels", encode(withPpm(picture(1, 1, PNG_COLOR_TYPE_GRAY, 8, {0}), 8000, 4000)), printers,
         ImageError::unprintable},
    };
}

class PngLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PngLimits, RefusedFromTheHeader) {
    const DecodedImage image = decode(GetParam().file, GetParam().limits);
    EXPECT_EQ(image.error, GetParam().error) << image.message;
    EXPECT_EQ(image.pixels == nullptr, GetParam().error != ImageError::none);
}

INSTANTIATE_TEST_SUITE_P(Png, PngLimits, ::testing::ValuesIn(limitCases()), testing_support::caseName<LimitCase>);

// A file of many damaged text chunks decodes, and says so a bounded number
// of times.
TEST(PngWarnings, AtMostTheBoundPerDecode) {
    Bytes file = encode(picture(1, 1, PNG_COLOR_TYPE_GRAY, 8, {42}));
    const std::size_t idat = chunkAt(file, "IDAT");
    Bytes text{0, 0, 0, 3, 't', 'E', 'X', 't', 'a', 0, 'b', 0, 0, 0, 0};
    for (int i = 0; i < 50; ++i) file.insert(file.begin() + static_cast<std::ptrdiff_t>(idat), text.begin(), text.end());
    int warnings = 0;
    const DecodedImage image = decode(file, {1 << 20, 1024, 1024}, &warnings);
    ASSERT_EQ(image.error, ImageError::none) << image.message;
    EXPECT_EQ(pixelsOf(image), Bytes{42});
    EXPECT_EQ(warnings, kMaxPngWarnings);
}

}  // namespace
}  // namespace quill::printer_app
