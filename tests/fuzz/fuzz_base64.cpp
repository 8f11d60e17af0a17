// The strict base64 decoder against a round trip both ways: text it accepts
// encodes back to itself, and any bytes, once encoded, decode back to them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/payload.h"
#include "tests/fuzz/base64_encode.h"

namespace {

// Equal, apart from the bits of the last character before the padding that
// no byte uses: the decoder ignores them, so "Zh==" stands for "Zg==".
bool sameUpToPadBits(std::string_view text, std::string_view canonical) {
    if (text.size() != canonical.size()) return false;
    const std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == canonical[i]) continue;
        if (padding == 0 || i != text.size() - padding - 1) return false;
        const std::uint32_t unused = padding == 2 ? 0x0F : 0x03;
        const auto value = [](char c) { return static_cast<std::uint32_t>(quill::fuzz::kBase64Alphabet.find(c)); };
        if ((value(text[i]) & ~unused) != (value(canonical[i]) & ~unused)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto decoded = quill::cli::decodeBase64Strict(text)) {
        if (!sameUpToPadBits(text, quill::fuzz::encodeBase64(*decoded))) std::abort();
    }
    const quill::cli::Bytes bytes(data, data + size);
    const auto back = quill::cli::decodeBase64Strict(quill::fuzz::encodeBase64(bytes));
    if (!back || *back != bytes) std::abort();
    return 0;
}
