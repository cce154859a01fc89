/*
 * Compares the console output of the two progress bars byte for byte and checks how merge progress
 * is redirected. Each parameterised case holds a drawing call and its full expected text; the call
 * runs inside capture_console, and standard error must stay empty. The cases cover truncation,
 * single-precision rounding and a total of zero. The last test nests two progress_elsewhere
 * objects and draws from a second thread to show which calls are reported and which are drawn.
 */
#include "trainer/progress_bar.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console_capture.hpp"

using namespace varnok;

namespace {

// The 50 bar cells: filled "=" cells, then the ">" head when asked for, then spaces.
std::string cells(int filled, bool head = false) {
    // The final resize pads or cuts to 50 cells: cells(15, true) is 15 "=", the head and 34
    // spaces.
    std::string bar(static_cast<std::size_t>(filled), '=');
    if (head) bar += '>';
    bar.resize(50, ' ');
    return bar;
}

// The call is stored, not made, so that its output falls inside the capture. The name becomes part
// of the test's name, so it must be unique within its group and made of letters and digits.
struct drawing {
    const char* name;
    std::function<void()> draw;
    std::string expected;
};

class ProgressBar : public testing::TestWithParam<drawing> {};

TEST_P(ProgressBar, WritesExactBytes) {
    const console_text text = capture_console(GetParam().draw);
    EXPECT_EQ(text.out, GetParam().expected);
    EXPECT_EQ(text.err, "");
}

const std::string pre = "\rPre-Tokenizing  | [";
const std::string trainer = "\rBPE Trainer | [";

// Cells, percent and megabytes are cut, not rounded: 1048575 of 2097151 is just below one half,
// giving 24 cells, 49% and 0 MB. As a float, 999999973 becomes 1000000000, since neighbouring
// floats are 64 apart there, so that bar is complete before its last byte.
INSTANTIATE_TEST_SUITE_P(
    Pretokenize, ProgressBar,
    testing::Values(
        drawing{"ThirtyPercent", [] { draw_pretokenize_bar(3145728, 10485760, 3000000); },
                pre + cells(15, true) + "]  30% (3/10 MB) Tokens: 3000000"},
        drawing{"Start", [] { draw_pretokenize_bar(0, 1048576, 0); }, pre + cells(0, true) + "]   0% (0/1 MB) Tokens: 0"},
        drawing{"CompleteHasNoHead", [] { draw_pretokenize_bar(2097151, 2097151, 7); },
                pre + cells(50) + "] 100% (1/1 MB) Tokens: 7"},
        drawing{"MebibytesTruncate", [] { draw_pretokenize_bar(1048575, 2097151, 5); },
                pre + cells(24, true) + "]  49% (0/1 MB) Tokens: 5"},
        drawing{"SinglePrecisionRoundsUpToComplete", [] { draw_pretokenize_bar(999999973, 1000000000, 12); },
                pre + cells(50) + "] 100% (953/953 MB) Tokens: 12"},
        drawing{"TotalZeroIsComplete", [] { draw_pretokenize_bar(0, 0, 0); },
                pre + cells(50) + "] 100% (0/0 MB) Tokens: 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// This bar has no head, even when unfinished. The float nearest 0.53 lies just below it, so 53 of
// 100 is cut to 52%, and its 26.5 cells to 26.
INSTANTIATE_TEST_SUITE_P(
    Labelled, ProgressBar,
    testing::Values(
        drawing{"ThirtyPercent", [] { draw_progress_bar(300, 1000, "BPE Trainer"); },
                trainer + cells(15) + "]  30% (300/1000)"},
        drawing{"Start", [] { draw_progress_bar(0, 1000, "BPE Trainer"); }, trainer + cells(0) + "]   0% (0/1000)"},
        drawing{"Complete", [] { draw_progress_bar(1000, 1000, "BPE Trainer"); },
                trainer + cells(50) + "] 100% (1000/1000)"},
        drawing{"BelowTenPercent", [] { draw_progress_bar(7, 100, "BPE Trainer"); }, trainer + cells(3) + "]   7% (7/100)"},
        drawing{"SinglePrecision53", [] { draw_progress_bar(53, 100, "BPE Trainer"); },
                trainer + cells(26) + "]  52% (53/100)"},
        drawing{"SinglePrecision59", [] { draw_progress_bar(59, 100, "BPE Trainer"); },
                trainer + cells(29) + "]  58% (59/100)"},
        drawing{"EmptyLabel", [] { draw_progress_bar(1, 2, ""); }, "\r | [" + cells(25) + "]  50% (1/2)"},
        drawing{"TotalZeroIsComplete", [] { draw_progress_bar(0, 0, "BPE Trainer"); },
                trainer + cells(50) + "] 100% (0/0)"}),
    [](const auto& info) { return std::string(info.param.name); });

// While a progress_elsewhere lives, its thread's merge lines and their
// closing line break go to its report; the innermost one wins, the outer
// one is back when it goes, and other threads draw as before.
TEST(ProgressElsewhere, ReportsInsteadOfDrawingOnItsThreadOnly) {
    std::vector<std::pair<int, int>> outer_seen;
    std::vector<std::pair<int, int>> inner_seen;
    const console_text text = capture_console([&] {
        {
            const progress_elsewhere outer(
                [&](std::int32_t done, std::int32_t total) { outer_seen.emplace_back(done, total); });
            draw_progress_bar(1, 4, "BPE Trainer");
            {
                const progress_elsewhere inner(
                    [&](std::int32_t done, std::int32_t total) { inner_seen.emplace_back(done, total); });
                draw_progress_bar(2, 4, "BPE Trainer");
                // The join comes while inner is still alive, so the line is drawn despite an
                // active redirection, and its place in the output is fixed.
                std::thread([] { draw_progress_bar(3, 4, "BPE Trainer"); }).join();
            }
            draw_progress_bar(4, 4, "BPE Trainer");
            // Under outer this neither writes a line break nor calls the report: outer_seen gets
            // no third pair.
            end_progress_bar();
        }
        draw_progress_bar(5, 5, "BPE Trainer");
        end_progress_bar();
    });
    EXPECT_EQ(outer_seen, (std::vector<std::pair<int, int>>{{1, 4}, {4, 4}}));
    EXPECT_EQ(inner_seen, (std::vector<std::pair<int, int>>{{2, 4}}));
    // Only the second thread's line and the one drawn after outer ended appear, and the single
    // line break belongs to the latter. Three of four is 37.5 cells, cut to 37.
    EXPECT_EQ(text.out, trainer + cells(37) + "]  75% (3/4)" + trainer + cells(50) + "] 100% (5/5)\n");
}

}  // namespace
