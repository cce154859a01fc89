// Token positions: the document walked character by character beside its
// ids.
#include "batch/token_positions.hpp"

#include <utf8.h>

namespace varnok {

token_positions::token_positions(const BPE& model) {
    characters_.reserve(model.vocab().size());
    for (const std::string& text : model.vocab())
        characters_.push_back(static_cast<std::uint32_t>(utf8::unchecked::distance(text.begin(), text.end())));
}

std::int64_t token_positions::of(const BPE& model, encoder_tables& tables, std::string_view document,
                                 std::span<const symbol_id> ids, std::int64_t* out) const {
    auto p = document.begin();
    std::int64_t at = 0;  // the code point at p
    // Passes over the characters at p that have no token.
    auto skip_dropped = [&] {
        for (auto q = p; q != document.end(); p = q) {
            const auto value = static_cast<symbol_value>(utf8::next(q, document.end()) & 0xFFFF);
            if (tables.char_id(model, value) != encoder_tables::no_token) return;
            ++at;
        }
    };
    for (const symbol_id id : ids) {
        skip_dropped();
        *out++ = at;
        // A model assigned by hand may give ids past its vocab, or tokens
        // whose texts are not what they merge: positions then stay in the
        // document, with no meaning.
        for (std::uint32_t n = id < characters_.size() ? characters_[id] : 1; n > 0 && p != document.end(); --n) {
            skip_dropped();
            if (p == document.end()) break;
            utf8::next(p, document.end());
            ++at;
        }
    }
    while (p != document.end()) {
        utf8::next(p, document.end());
        ++at;
    }
    return at;
}

}  // namespace varnok
