// Console progress lines drawn in place on standard output during training.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace varnok {

// "\rPre-Tokenizing  | [...] pct% (consumed/total MB) Tokens: tokens"
void draw_pretokenize_bar(std::uint64_t consumed, std::uint64_t total, std::uint64_t tokens);
// "\r<label> | [...] pct% (done/total)"
void draw_progress_bar(std::int32_t done, std::int32_t total, std::string_view label);
// The line break that ends the merges' line once they are done.
void end_progress_bar();

// For a caller that shows a run's progress its own way: while an object of
// this class lives, draw_progress_bar on the thread that made it calls
// report with its done and total instead of drawing, and end_progress_bar
// writes nothing. What report throws leaves draw_progress_bar.
class progress_elsewhere {
public:
    using report_fn = std::function<void(std::int32_t done, std::int32_t total)>;
    explicit progress_elsewhere(report_fn report);
    ~progress_elsewhere();
    progress_elsewhere(const progress_elsewhere&) = delete;
    progress_elsewhere& operator=(const progress_elsewhere&) = delete;

    // The innermost on this thread, or none.
    static const progress_elsewhere* current() noexcept;
    void report(std::int32_t done, std::int32_t total) const { report_(done, total); }

private:
    report_fn report_;
    progress_elsewhere* outer_;
};

}  // namespace varnok
