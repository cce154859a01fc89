// Console progress lines drawn in place on standard output during training.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnok {

// "\rPre-Tokenizing  | [...] pct% (consumed/total MB) Tokens: tokens"
void draw_pretokenize_bar(std::uint64_t consumed, std::uint64_t total, std::uint64_t tokens);
// "\r<label> | [...] pct% (done/total)"
void draw_progress_bar(std::int32_t done, std::int32_t total, std::string_view label);

}  // namespace varnok
