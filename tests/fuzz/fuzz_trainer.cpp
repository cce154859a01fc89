// Fuzz target: the trainer core on arbitrary symbol streams and vocab sizes.
// A refused run (a limit, an empty stream) leaves the model as it was; a
// surrogate in the alphabet raises utf8::invalid_code_point and leaves it as
// it was; every completed run leaves a model whose tables agree with each
// other and whose merges, replayed on the corpus, each take the most frequent
// pair (the smallest key among equal counts) until vocab_size or no pair is
// left.
#include <utf8.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "fuzz_support.hpp"

using varnok::symbol_id;
using varnok::symbol_value;

namespace {

// Values for the byte form of a stream: bytes below 0xF0 stand for
// themselves (0 separates words), the others for values that stress the
// UTF-8 spelling of the alphabet.
constexpr std::array<symbol_value, 16> wide_values = {
    varnok::space_marker, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xD800, 0xDFFF,
    0xE000, 0xFFFD, 0xFFFE, 0xFFFF, 0x00E9, 0x4E2D, 0xF600, 0x0001,
};

std::vector<symbol_value> make_stream(FuzzedDataProvider& in) {
    std::vector<symbol_value> stream;
    if (in.ConsumeBool()) {
        while (in.remaining_bytes() >= 2) stream.push_back(in.ConsumeIntegral<symbol_value>());
    } else {
        for (std::uint8_t byte : in.ConsumeRemainingBytes<std::uint8_t>())
            stream.push_back(byte < 0xF0 ? byte : wide_values[byte - 0xF0]);
    }
    return stream;
}

std::string spelling(symbol_value value) {
    std::string text;
    utf8::append(value, std::back_inserter(text));
    return text;
}

bool same_model(const BPE& a, const BPE& b) {
    return a.vocab_size == b.vocab_size && a.vocab() == b.vocab() && a.merge_rank() == b.merge_rank() &&
           a.token_to_id() == b.token_to_id();
}

// The words of the stream as alphabet ids of the trained model.
std::vector<std::vector<symbol_id>> words_of(const std::vector<symbol_value>& stream,
                                             const std::map<symbol_value, symbol_id>& id_of) {
    std::vector<std::vector<symbol_id>> words(1);
    for (symbol_value value : stream) {
        if (value == 0)
            words.emplace_back();
        else
            words.back().push_back(id_of.at(value));
    }
    return words;
}

// Pair key to its number of places, overlapping places counted apart.
std::map<std::uint32_t, std::size_t> count_pairs(const std::vector<std::vector<symbol_id>>& words) {
    std::map<std::uint32_t, std::size_t> counts;
    for (const auto& word : words)
        for (std::size_t i = 0; i + 1 < word.size(); ++i) ++counts[varnok::make_pair_key(word[i], word[i + 1])];
    return counts;
}

// Replays the merges in rank order the way the trainer applies one: every
// place in a word, left to right, an applied place not overlapping the next.
// Before each merge the merged pair must be the most frequent one, the
// smallest key among equal counts; a run that stopped short of vocab_size
// must have left no pair.
void check_replay(const std::vector<symbol_value>& stream, const std::map<symbol_value, symbol_id>& id_of,
                  const std::vector<std::uint32_t>& key_of_rank, bool stopped_short) {
    auto words = words_of(stream, id_of);
    const std::size_t alphabet_size = id_of.size();
    for (std::size_t rank = 0; rank < key_of_rank.size(); ++rank) {
        const auto counts = count_pairs(words);
        FUZZ_CHECK(!counts.empty());
        auto best = counts.begin();
        for (auto it = counts.begin(); it != counts.end(); ++it)
            if (it->second > best->second) best = it;
        FUZZ_CHECK(key_of_rank[rank] == best->first);
        const symbol_id left = varnok::left_of(key_of_rank[rank]);
        const symbol_id right = varnok::right_of(key_of_rank[rank]);
        const auto merged = static_cast<symbol_id>(alphabet_size + rank);
        for (auto& word : words) {
            std::vector<symbol_id> joined;
            for (std::size_t i = 0; i < word.size(); ++i) {
                if (i + 1 < word.size() && word[i] == left && word[i + 1] == right) {
                    joined.push_back(merged);
                    ++i;
                } else {
                    joined.push_back(word[i]);
                }
            }
            word = std::move(joined);
        }
    }
    if (stopped_short) FUZZ_CHECK(count_pairs(words).empty());
}

void check_completed_run(const BPE& model, const std::vector<symbol_value>& stream,
                         const std::set<symbol_value>& alphabet) {
    const std::size_t a = alphabet.size();
    const std::size_t n = model.vocab().size();
    FUZZ_CHECK(n >= a);
    FUZZ_CHECK(n <= static_cast<std::size_t>(model.vocab_size));

    // Ids 0..a-1 spell the alphabet, each member once, in ascending order of value.
    std::map<std::string, symbol_value> member_of_spelling;
    for (symbol_value value : alphabet) member_of_spelling[spelling(value)] = value;
    std::map<symbol_value, symbol_id> id_of;
    for (std::size_t id = 0; id < a; ++id) {
        const auto member = member_of_spelling.find(model.vocab()[id]);
        FUZZ_CHECK(member != member_of_spelling.end());
        FUZZ_CHECK(id_of.emplace(member->second, static_cast<symbol_id>(id)).second);
    }
    std::size_t expected_id = 0;
    for (const auto& [value, id] : id_of) FUZZ_CHECK(id == expected_id++);

    // merge_rank holds ranks 0..k-1 once each; the token of rank k has id a+k
    // and spells its pair, both of whose ids are older.
    const std::size_t k = n - a;
    FUZZ_CHECK(model.merge_rank().size() == k);
    std::vector<std::uint32_t> key_of_rank(k);
    std::vector<bool> seen(k);
    for (const auto& [key, rank] : model.merge_rank()) {
        FUZZ_CHECK(rank < k);
        FUZZ_CHECK(!seen[rank]);
        seen[rank] = true;
        key_of_rank[rank] = key;
        const std::size_t id = a + rank;
        FUZZ_CHECK(varnok::left_of(key) < id && varnok::right_of(key) < id);
        FUZZ_CHECK(model.vocab()[id] == model.vocab()[varnok::left_of(key)] + model.vocab()[varnok::right_of(key)]);
    }

    // token_to_id is the inverse of vocab; the largest id wins a shared text.
    std::unordered_map<std::string, std::uint32_t> inverse;
    for (std::size_t id = 0; id < n; ++id) inverse[model.vocab()[id]] = static_cast<std::uint32_t>(id);
    FUZZ_CHECK(model.token_to_id() == inverse);

    check_replay(stream, id_of, key_of_rank, n < static_cast<std::size_t>(model.vocab_size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The size is any 32-bit value, the largest accepted one, or one close to
    // the alphabet's size, where the first limit and the number of merges
    // are decided.
    const int size_kind = in.ConsumeIntegralInRange<int>(0, 3);
    const auto any_size = in.ConsumeIntegral<std::int32_t>();
    const auto offset = in.ConsumeIntegralInRange<std::int32_t>(-3, 60);
    std::vector<symbol_value> stream = make_stream(in);
    const std::vector<symbol_value> corpus = stream;

    std::set<symbol_value> alphabet(corpus.begin(), corpus.end());
    alphabet.erase(0);
    const std::int32_t vocab_size = size_kind == 0   ? any_size
                                    : size_kind == 1 ? 65535
                                                     : static_cast<std::int32_t>(alphabet.size()) + offset;

    BPE model(vocab_size);
    model.set_vocab({"x", "y"});
    model.set_merge_rank({{7, 3}});
    model.set_token_to_id({{"z", 9}});
    const BPE before = model;

    const bool refused = corpus.empty() || vocab_size < 0 || vocab_size > 65535 ||
                         alphabet.size() > static_cast<std::size_t>(vocab_size);
    const bool surrogate = std::any_of(alphabet.begin(), alphabet.end(),
                                       [](symbol_value v) { return v >= 0xD800 && v <= 0xDFFF; });
    try {
        model.train_fromstream(stream);
    } catch (const utf8::invalid_code_point&) {
        FUZZ_CHECK(!refused && surrogate);
        FUZZ_CHECK(same_model(model, before));
        return 0;
    }
    if (refused) {
        FUZZ_CHECK(same_model(model, before));
        return 0;
    }
    FUZZ_CHECK(!surrogate);
    FUZZ_CHECK(stream.empty() && stream.capacity() == 0);
    FUZZ_CHECK(model.vocab_size == vocab_size);
    check_completed_run(model, corpus, alphabet);
    return 0;
}
