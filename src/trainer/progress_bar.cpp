// Console progress lines. The fraction is computed in single precision, as
// the displayed cell count and percentage depend on it; a total of 0 is drawn
// as complete so that nothing divides by zero.
#include "trainer/progress_bar.hpp"

#include <cstdio>
#include <string>
#include <utility>

namespace varnok {
namespace {

constexpr int bar_cells = 50;

// Where this thread's merge lines go instead, if anywhere.
thread_local progress_elsewhere* elsewhere = nullptr;

// done / total, clamped to [0, 1] so that the cell count and percentage
// stay in range whatever the caller passes.
float fraction(float done, float total) {
    if (total == 0.0f) return 1.0f;
    const float f = done / total;
    return f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
}

// Appends the bar cells, "] ", the 3-wide percentage and "% ".
void append_bar(std::string& line, float f, bool with_head) {
    const int filled = static_cast<int>(f * static_cast<float>(bar_cells));
    for (int i = 0; i < bar_cells; ++i) {
        if (i < filled)
            line += '=';
        else if (i == filled && with_head)
            line += '>';
        else
            line += ' ';
    }
    char pct[16];
    std::snprintf(pct, sizeof pct, "] %3d%% ", static_cast<int>(f * 100.0f));
    line += pct;
}

void write_and_flush(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void draw_pretokenize_bar(std::uint64_t consumed, std::uint64_t total, std::uint64_t tokens) {
    const float f = fraction(static_cast<float>(consumed), static_cast<float>(total));
    std::string line = "\rPre-Tokenizing  | [";
    append_bar(line, f, true);
    line += '(' + std::to_string(consumed >> 20) + '/' + std::to_string(total >> 20) + " MB) Tokens: " +
            std::to_string(tokens);
    write_and_flush(line);
}

void draw_progress_bar(std::int32_t done, std::int32_t total, std::string_view label) {
    if (elsewhere != nullptr) {
        elsewhere->report(done, total);
        return;
    }
    const float f = fraction(static_cast<float>(done), static_cast<float>(total));
    std::string line = "\r";
    line += label;
    line += " | [";
    append_bar(line, f, false);
    line += '(' + std::to_string(done) + '/' + std::to_string(total) + ')';
    write_and_flush(line);
}

void end_progress_bar() {
    if (elsewhere != nullptr) return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

progress_elsewhere::progress_elsewhere(report_fn report) : report_(std::move(report)), outer_(elsewhere) {
    elsewhere = this;
}

progress_elsewhere::~progress_elsewhere() { elsewhere = outer_; }

const progress_elsewhere* progress_elsewhere::current() noexcept { return elsewhere; }

}  // namespace varnok
