// Decoder: token ids back to text. Each known token's text is written
// followed by one space; an id that names no token becomes U+FFFD, with no
// space after it. The space marker is left in the text as it is.
#include <cstdio>

#include "model/bpe.hpp"

std::string BPE::decode(const std::vector<varnok::symbol_id>& ids) const {
    if (vocab_.empty()) {
        std::fputs("[BPE::decode] model isn't trained yet!\n", stderr);
        return {};
    }
    std::string text;
    for (const varnok::symbol_id id : ids) {
        if (id < vocab_.size()) {
            text += vocab_[id];
            text += ' ';
        } else {
            text += "\xEF\xBF\xBD";
        }
    }
    return text;
}
