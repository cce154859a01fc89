// Initial alphabet: collects the corpus's distinct characters with one flag
// per possible value, so ids follow ascending value order on every platform.
#include "trainer/alphabet.hpp"

#include <algorithm>
#include <cstdio>

#include "model/symbol_text.hpp"
#include "trainer/symbol_stream.hpp"

namespace varnok {

constexpr std::int32_t max_vocab_size = 0xFFFF;

std::vector<symbol_value> collect_alphabet(std::span<const symbol_value> symbols, const work_split& split) {
    // Each part flags the values of its run of the symbols; a value is in
    // the alphabet when any part flagged it.
    const unsigned parts = split.parts_for(symbols.size());
    std::vector<std::vector<bool>> seen(parts, std::vector<bool>(symbol_space, false));
    split.run(parts, [&](unsigned k) {
        const std::size_t from = symbols.size() * k / parts;
        for (const symbol_value v : symbols.subspan(from, symbols.size() * (k + 1) / parts - from)) seen[k][v] = true;
    });
    std::vector<symbol_value> alphabet;
    for (std::size_t v = 0; v < symbol_space; ++v)
        if (v != word_separator && std::ranges::any_of(seen, [v](const std::vector<bool>& part) { return part[v]; }))
            alphabet.push_back(static_cast<symbol_value>(v));
    return alphabet;
}

bool alphabet_within_limits(std::size_t alphabet_size, std::int32_t vocab_size) {
    if (vocab_size >= 0 && alphabet_size > static_cast<std::size_t>(vocab_size)) {
        std::fprintf(stderr,
                     "[trainer] : inital symbols are filled requried (%d) size.\n"
                     " so you should increase the vocab size !!\n",
                     static_cast<int>(vocab_size));
        return false;
    }
    if (vocab_size < 0 || vocab_size > max_vocab_size) {
        std::fputs("[trainer] : vocab_size exceeds ui16 range (65535).\n", stderr);
        return false;
    }
    return true;
}

std::vector<symbol_id> number_alphabet(const std::vector<symbol_value>& alphabet) {
    std::vector<symbol_id> symbol_to_id(symbol_space, no_symbol);
    for (std::size_t id = 0; id < alphabet.size(); ++id) symbol_to_id[alphabet[id]] = static_cast<symbol_id>(id);
    return symbol_to_id;
}

std::vector<std::string> spell_alphabet(const std::vector<symbol_value>& alphabet) {
    std::vector<std::string> spelled;
    spelled.reserve(alphabet.size());
    for (const symbol_value value : alphabet) spelled.push_back(symbol_text(value));
    return spelled;
}

}  // namespace varnok
