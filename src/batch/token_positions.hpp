// Token positions: where each token of a document starts, as an index in
// code points of the document. A token covers as many characters as its
// text has (each character of a text has one symbol, a SPACE the marker);
// characters that have no token are dropped by encoding, so they are passed
// over, also between the characters of one token. A special token's id
// stands for its text where the text comes next.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/bpe.hpp"
#include "model/encoder_tables.hpp"
#include "model/types.hpp"

namespace varnok {

class token_positions {
public:
    // specials: the texts of the special tokens, whose ids follow the vocab;
    // kept by reference.
    token_positions(const BPE& model, const std::vector<std::string>& specials);

    // Writes where each of ids, the ids of document under model, starts to
    // out; tables are complete and document is UTF-8 that encoded to ids.
    // Returns the document's length in code points.
    std::int64_t of(const BPE& model, encoder_tables& tables, std::string_view document,
                    std::span<const symbol_id> ids, std::int64_t* out) const;

private:
    // The characters of each token's text.
    std::vector<std::uint32_t> characters_;
    const std::vector<std::string>& specials_;
};

}  // namespace varnok
