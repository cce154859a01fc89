// Fuzz target: the trainer core on arbitrary symbol streams and vocab sizes.
// A refused run (a limit, an empty stream) leaves the model as it was; a
// surrogate in the alphabet raises utf8::invalid_code_point and leaves it as
// it was; every completed run leaves exactly the tables of the plain
// recounting trainer.
#include <utf8.h>

#include <algorithm>
#include <set>

#include "fuzz_support.hpp"
#include "plain_trainer.hpp"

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

// A surrogate in the alphabet ends a run before the merges. So that most
// inputs reach the merge loop, one choice per input lets surrogates in;
// otherwise a value that spells one is moved out of their range.
symbol_value admit(symbol_value value, bool surrogates) {
    return surrogates || value < 0xD800 || value > 0xDFFF ? value : static_cast<symbol_value>(value - 0x8000);
}

symbol_value value_of(std::uint8_t byte, bool surrogates) {
    return admit(byte < 0xF0 ? byte : wide_values[byte - 0xF0], surrogates);
}

// A stream of raw 16-bit values, of byte-form values, or of a few words
// repeated many times (so that words weigh more than one occurrence).
std::vector<symbol_value> make_stream(FuzzedDataProvider& in, bool surrogates) {
    std::vector<symbol_value> stream;
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            while (in.remaining_bytes() >= 2) stream.push_back(admit(in.ConsumeIntegral<symbol_value>(), surrogates));
            break;
        case 1:
            for (std::uint8_t byte : in.ConsumeRemainingBytes<std::uint8_t>())
                stream.push_back(value_of(byte, surrogates));
            break;
        default: {
            std::vector<std::vector<symbol_value>> pool(in.ConsumeIntegralInRange<std::size_t>(1, 8));
            for (auto& word : pool)
                for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 12); n > 0; --n)
                    word.push_back(value_of(in.ConsumeIntegralInRange<std::uint8_t>(1, 0xFF), surrogates));
            for (std::uint8_t byte : in.ConsumeRemainingBytes<std::uint8_t>()) {
                const auto& word = pool[byte % pool.size()];
                stream.insert(stream.end(), word.begin(), word.end());
                stream.push_back(0);
            }
        }
    }
    return stream;
}

bool same_model(const BPE& a, const BPE& b) {
    return a.vocab_size == b.vocab_size && a.vocab() == b.vocab() && a.merge_rank() == b.merge_rank() &&
           a.token_to_id() == b.token_to_id();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The size is mostly one close to the alphabet's size, where the first
    // limit and the number of merges are decided; now and then the largest
    // accepted one, or any 32-bit value, which is nearly always refused.
    const int size_kind = in.ConsumeIntegralInRange<int>(0, 15);
    const auto any_size = in.ConsumeIntegral<std::int32_t>();
    const auto offset = in.ConsumeIntegralInRange<std::int32_t>(-3, 60);
    const bool surrogates = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    std::vector<symbol_value> stream = make_stream(in, surrogates);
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
    const oracle::plain_model expected = oracle::plain_train(corpus, vocab_size);
    FUZZ_CHECK(model.vocab() == expected.vocab);
    FUZZ_CHECK(model.merge_rank() == expected.merge_rank);
    FUZZ_CHECK(model.token_to_id() == expected.token_to_id);
    return 0;
}
