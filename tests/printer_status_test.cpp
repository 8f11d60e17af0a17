#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/printer_status.h"

namespace quill::drivers {
namespace {

struct AnswerCase {
    std::string name;
    StatusLanguage language;
    std::vector<std::uint8_t> bytes;      // as the printer sent them after the query
    std::vector<bool> taken;              // what take() said of each
    PrinterCondition condition;
};

PrinterCondition ready() { return {}; }
PrinterCondition empty() { return {.mediaEmpty = true}; }
PrinterCondition low() { return {.mediaLow = true}; }
PrinterCondition cover() { return {.coverOpen = true}; }
PrinterCondition other() { return {.other = true}; }

const std::vector<AnswerCase> kAnswers = {
    {"escpos_ready", StatusLanguage::EscPos, {0x12, 0x12, 0x12}, {true, true, true}, ready()},
    // Offline, stopped at the paper's end, roll sensor out.
    {"escpos_paper_out", StatusLanguage::EscPos, {0x1A, 0x32, 0x72}, {true, true, true}, empty()},
    // The roll sensor alone: some printers stop without saying why offline.
    {"escpos_paper_out_sensor_only", StatusLanguage::EscPos, {0x1A, 0x12, 0x72}, {true, true, true}, empty()},
    {"escpos_near_end", StatusLanguage::EscPos, {0x12, 0x12, 0x1E}, {true, true, true}, low()},
    {"escpos_cover_open", StatusLanguage::EscPos, {0x1A, 0x16, 0x12}, {true, true, true}, cover()},
    {"escpos_offline_no_cause", StatusLanguage::EscPos, {0x1A, 0x12, 0x12}, {true, true, true}, other()},
    {"escpos_offline_feed_button", StatusLanguage::EscPos, {0x1A, 0x1A, 0x12}, {true, true, true}, ready()},
    {"escpos_error", StatusLanguage::EscPos, {0x12, 0x52, 0x12}, {true, true, true}, other()},
    // XOFF and XON between the answers are never answers; nor is any byte
    // without the fixed bits, nor a byte after the answer is whole.
    {"escpos_flow_control_between", StatusLanguage::EscPos, {0x13, 0x12, 0x11, 0x16, 0x12, 0x12},
     {false, true, false, true, true, false}, cover()},
    {"escpos_noise", StatusLanguage::EscPos, {0x00, 0xFF, 0x80, 0x12, 0x12, 0x12},
     {false, false, false, true, true, true}, ready()},
    {"tspl_ready", StatusLanguage::Tspl, {0x00}, {true}, ready()},
    {"tspl_printing", StatusLanguage::Tspl, {0x20}, {true}, ready()},
    {"tspl_out_of_paper", StatusLanguage::Tspl, {0x04, 0x00}, {true, false}, empty()},
    {"tspl_head_open", StatusLanguage::Tspl, {0x01}, {true}, cover()},
    {"tspl_cover_open", StatusLanguage::Tspl, {0x40}, {true}, cover()},
    {"tspl_jam", StatusLanguage::Tspl, {0x02}, {true}, other()},
    {"tspl_heat", StatusLanguage::Tspl, {0x80}, {true}, other()},
    // The values of XON and XOFF, read as the answers they are here.
    {"tspl_answer_0x11", StatusLanguage::Tspl, {0x11}, {true}, {.coverOpen = true, .other = true}},
    {"tspl_answer_0x13", StatusLanguage::Tspl, {0x13}, {true}, {.coverOpen = true, .other = true}},
};

class StatusAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(StatusAnswerTest, ReadsTheAnswer) {
    const AnswerCase& c = GetParam();
    StatusAnswer answer(c.language);
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        EXPECT_EQ(answer.take(c.bytes[i]), c.taken[i]) << "byte " << i;
    }
    ASSERT_TRUE(answer.complete());
    EXPECT_EQ(answer.condition(), c.condition);
}

std::string answerName(const testing::TestParamInfo<AnswerCase>& tested) { return tested.param.name; }

INSTANTIATE_TEST_SUITE_P(Answers, StatusAnswerTest, testing::ValuesIn(kAnswers), answerName);

TEST(StatusAnswerTest, IncompleteUntilEveryAnswerCame) {
    StatusAnswer answer(StatusLanguage::EscPos);
    EXPECT_TRUE(answer.take(0x1A));
    EXPECT_TRUE(answer.take(0x32));
    EXPECT_FALSE(answer.complete());
    EXPECT_FALSE(StatusAnswer(StatusLanguage::Tspl).complete());
}

TEST(StatusAnswerTest, CanPrintOnlyWithoutAStop) {
    EXPECT_TRUE(ready().canPrint());
    EXPECT_TRUE(low().canPrint());
    EXPECT_FALSE(empty().canPrint());
    EXPECT_FALSE(cover().canPrint());
    EXPECT_FALSE(other().canPrint());
}

// Automatic status back: reports of four bytes, each read on its own, in a
// stream that also carries DLE EOT answers and flow control.
TEST(AutomaticStatusTest, ReadsEachReport) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<bool> taken;
        std::vector<PrinterCondition> reports;  // in order, one per report completed
    };
    const Case cases[] = {
        {"ready", {0x10, 0x00, 0x00, 0x00}, {true, true, true, true}, {ready()}},
        // Offline with the paper out, then the paper back.
        {"paper_out_then_in", {0x18, 0x00, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x00}, {true, true, true, true, true, true, true, true},
         {empty(), ready()}},
        {"near_end", {0x10, 0x00, 0x03, 0x00}, {true, true, true, true}, {low()}},
        {"cover_open", {0x38, 0x00, 0x00, 0x00}, {true, true, true, true}, {cover()}},
        {"cutter_error", {0x18, 0x08, 0x00, 0x00}, {true, true, true, true}, {other()}},
        {"offline_no_cause", {0x18, 0x00, 0x00, 0x00}, {true, true, true, true}, {other()}},
        {"offline_feed_button", {0x58, 0x00, 0x00, 0x00}, {true, true, true, true}, {ready()}},
        // A DLE EOT answer, XOFF and XON are no report's bytes, before or
        // between them; a report broken off by one is dropped.
        {"among_other_bytes", {0x12, 0x13, 0x18, 0x00, 0x11, 0x10, 0x00, 0x00, 0x00},
         {false, false, true, true, false, true, true, true, true}, {ready()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutomaticStatus status;
        std::vector<PrinterCondition> reports;
        for (std::size_t i = 0; i < c.bytes.size(); ++i) {
            EXPECT_EQ(status.take(c.bytes[i]), c.taken[i]) << "byte " << i;
            if (c.taken[i] && status.reportComplete()) reports.push_back(status.condition());
        }
        EXPECT_EQ(reports, c.reports);
    }
}

TEST(StatusQueryTest, InEachLanguage) {
    EXPECT_EQ(statusQuery(StatusLanguage::EscPos),
              (std::vector<std::uint8_t>{0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x04}));
    EXPECT_EQ(statusQuery(StatusLanguage::Tspl), (std::vector<std::uint8_t>{0x1B, 0x21, 0x3F}));
    EXPECT_EQ(automaticStatus(true), (std::vector<std::uint8_t>{0x1D, 0x61, 0x0E}));
    EXPECT_EQ(automaticStatus(false), (std::vector<std::uint8_t>{0x1D, 0x61, 0x00}));
}

// A job's language from its first bytes: our own drivers' starts, and what
// must not be taken for either (text, a bare ESC, a word that only begins
// like a TSPL command).
TEST(LanguageOfJobTest, FromTheFirstBytes) {
    struct Case {
        const char* job;
        std::optional<StatusLanguage> language;
    };
    const Case cases[] = {
        {"\x1B@\x1Dv0", StatusLanguage::EscPos},
        {"SIZE 40 mm,30 mm\r\n", StatusLanguage::Tspl},
        {"CLS\r\n", StatusLanguage::Tspl},
        {"GAP 2 mm,0\n", StatusLanguage::Tspl},
        {"SIZES", std::nullopt},
        {"SIZE", std::nullopt},
        {"\x1B", std::nullopt},
        {"\x1B!", std::nullopt},
        {"Hello", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string_view text(c.job);
        EXPECT_EQ(languageOfJob({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), c.language)
            << text;
    }
}

}  // namespace
}  // namespace quill::drivers
