// Helpers shared by the fuzz targets: a failure channel that survives
// libFuzzer's -close_fd_mask (the core's progress lines and refusal messages
// are noise at thousands of runs a second), and the model builders and text
// pieces that the inference targets draw their inputs from.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model/bpe.hpp"

namespace fuzz {

// A copy of standard error taken before libFuzzer closes it; the checks of
// the targets report through it.
inline int diagnostics_fd = 2;

inline void keep_diagnostics() {
    const int fd = dup(2);
    if (fd >= 0) diagnostics_fd = fd;
}

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    dprintf(diagnostics_fd, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace fuzz

// Every target keeps its diagnostics channel before libFuzzer closes stderr;
// each target is its own program, so this definition is made once per program.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::keep_diagnostics();
    return 0;
}

namespace fuzz {

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::fuzz::fail(__FILE__, __LINE__, #condition))

// One-character texts that tokens and texts are made of: ASCII, the space
// marker and the whitespace the encoder treats apart, two- three- and
// four-byte sequences, a supplementary character reduced to the same value as
// a BMP one, one reduced to a surrogate, and one reduced to a SPACE.
inline constexpr std::array<std::string_view, 16> text_pieces = {
    "a", "b", "c", "d", " ", "\xC4\xA0", "\t", "\n",
    "\xC3\xA9", "\xE4\xB8\xAD", "\xEF\x98\x80", "\xF0\x9F\x98\x80",
    "\xEF\xBF\xBF", "\xF0\x9D\xA0\x80", "\xF0\x90\x80\xA0", std::string_view("\0", 1),
};

inline std::string piece(FuzzedDataProvider& in) {
    const std::size_t i = in.ConsumeIntegralInRange<std::size_t>(0, text_pieces.size() - 1);
    return std::string(text_pieces[i]);
}

// Text made of pieces, or raw bytes that may be malformed UTF-8.
inline std::string text(FuzzedDataProvider& in, std::size_t max_pieces) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(max_pieces * 2);
    std::string out;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, max_pieces);
    for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) out += piece(in);
    return out;
}

// A text of thousands of characters, long enough for the encoder to cut it
// into segments at the space marker: a few words drawn from the input,
// repeated in an order that a small generator seeded from the input picks,
// most of them followed by a SPACE.
inline std::string long_text(FuzzedDataProvider& in) {
    std::vector<std::vector<std::string>> words(in.ConsumeIntegralInRange<std::size_t>(1, 8));
    for (auto& word : words) {
        word.resize(in.ConsumeIntegralInRange<std::size_t>(1, 6));
        for (auto& p : word) p = piece(in);
    }
    const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(4096, 12000);
    std::uint32_t state = in.ConsumeIntegral<std::uint32_t>();
    std::string out;
    for (std::size_t pieces = 0; pieces < length;) {
        state = state * 1664525u + 1013904223u;
        const auto& word = words[(state >> 16) % words.size()];
        for (const auto& p : word) out += p;
        pieces += word.size();
        if ((state >> 8) & 3) {
            out += ' ';
            ++pieces;
        }
    }
    return out;
}

// Words made by joining the texts of tokens of model drawn from the input,
// most of them followed by a SPACE: texts that a model spells in many ways,
// where taking the longest token would often be wrong.
inline std::string token_words(FuzzedDataProvider& in, const BPE& model) {
    std::string out;
    const std::size_t words = in.ConsumeIntegralInRange<std::size_t>(1, 32);
    for (std::size_t w = 0; w < words && !model.vocab().empty(); ++w) {
        const std::size_t parts = in.ConsumeIntegralInRange<std::size_t>(1, 4);
        for (std::size_t p = 0; p < parts; ++p)
            out += model.vocab()[in.ConsumeIntegralInRange<std::size_t>(0, model.vocab().size() - 1)];
        if (in.ConsumeIntegralInRange(0, 3) != 0) out += ' ';
    }
    return out;
}

// Symbol values the trainer may meet, none of them a surrogate, so that
// trained models come out of most inputs; 0 separates words.
inline constexpr std::array<varnok::symbol_value, 16> stream_values = {
    0, 0, 'a', 'b', 'c', 'd', 'a', 'b', varnok::space_marker, 0x00E9, 0x4E2D, 0xF600, 0xFFFF, 0x007F, 0x0080, 0x0800,
};

// A model trained by the trainer core on a small stream drawn from the input.
inline BPE trained_model(FuzzedDataProvider& in) {
    std::vector<varnok::symbol_value> stream(in.ConsumeIntegralInRange<std::size_t>(1, 64));
    for (auto& value : stream) value = stream_values[in.ConsumeIntegralInRange<std::size_t>(0, stream_values.size() - 1)];
    BPE model(in.ConsumeIntegralInRange<std::int32_t>(16, 96));
    model.train_fromstream(stream);
    return model;
}

// A model assigned table by table, as a Python caller may: ids beyond vocab,
// ranks up to 2^32 - 1, merges whose text is missing or names the pair itself.
inline BPE assigned_model(FuzzedDataProvider& in) {
    BPE model(in.ConsumeIntegral<std::int32_t>());
    const auto small_or_any = [&in](std::uint32_t small_limit) {
        return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, small_limit)
                                : in.ConsumeIntegral<std::uint32_t>();
    };
    std::vector<std::string> vocab(in.ConsumeIntegralInRange<std::size_t>(0, 12));
    for (std::string& token : vocab) {
        token = piece(in);
        if (in.ConsumeBool()) token += piece(in);
    }
    BPE::token_table token_to_id;
    const std::size_t names = in.ConsumeIntegralInRange<std::size_t>(0, 16);
    for (std::size_t i = 0; i < names; ++i) {
        std::string name = !vocab.empty() && in.ConsumeBool()
                               ? vocab[in.ConsumeIntegralInRange<std::size_t>(0, vocab.size() - 1)]
                               : piece(in);
        token_to_id[std::move(name)] = small_or_any(16);
    }
    BPE::merge_table merge_rank;
    const std::size_t merges = in.ConsumeIntegralInRange<std::size_t>(0, 16);
    for (std::size_t i = 0; i < merges; ++i) {
        const std::uint32_t key = in.ConsumeBool()
                                      ? varnok::make_pair_key(in.ConsumeIntegralInRange<varnok::symbol_id>(0, 15),
                                                              in.ConsumeIntegralInRange<varnok::symbol_id>(0, 15))
                                      : in.ConsumeIntegral<std::uint32_t>();
        merge_rank[key] = in.ConsumeBool() ? 0xFFFFFFFFu : small_or_any(16);
    }
    model.set_vocab(std::move(vocab));
    model.set_token_to_id(std::move(token_to_id));
    model.set_merge_rank(std::move(merge_rank));
    return model;
}

inline BPE any_model(FuzzedDataProvider& in) { return in.ConsumeBool() ? trained_model(in) : assigned_model(in); }

}  // namespace fuzz
