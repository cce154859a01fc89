// Fuzz target: the encoder against its literal quadratic algorithm, on
// trained and arbitrarily assigned models, with short texts, long texts of
// recurring words, and words joined from the model's token texts. Both must
// return the same ids or fail with the same exception type and message, so
// that a failure on the wrong pair shows. A model encodes several texts, the
// same one again at times, and between them one of its tables may be replaced
// by that of another model: what the model keeps between calls must follow.
#include <string>
#include <typeinfo>

#include "fuzz_support.hpp"
#include "literal_encoder.hpp"

namespace {

// The ids, or the type and message of the exception that ended the call.
struct outcome {
    std::vector<varnok::symbol_id> ids;
    const std::type_info* failure = nullptr;
    std::string message;
};

template <typename Encode>
outcome run(Encode encode) {
    outcome result;
    try {
        result.ids = encode();
    } catch (const std::exception& error) {
        result.failure = &typeid(error);
        result.message = error.what();
    }
    return result;
}

void check(const outcome& fast, const outcome& literal) {
    FUZZ_CHECK((fast.failure == nullptr) == (literal.failure == nullptr));
    if (literal.failure != nullptr) {
        FUZZ_CHECK(*fast.failure == *literal.failure);
        FUZZ_CHECK(fast.message == literal.message);
    } else
        FUZZ_CHECK(fast.ids == literal.ids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    BPE model = fuzz::any_model(in);
    std::string text;
    outcome literal;
    bool literal_known = false;
    for (int round = 0; round < 3; ++round) {
        if (round == 0 || in.ConsumeBool()) {
            switch (in.ConsumeIntegralInRange(0, 2)) {
                case 0: text = fuzz::long_text(in); break;
                case 1: text = fuzz::token_words(in, model); break;
                default: text = fuzz::text(in, 512); break;
            }
            literal_known = false;
        }
        if (!literal_known) literal = run([&] { return literal_encode(model, text); });
        literal_known = true;
        check(run([&] { return model.encode(text); }), literal);
        if (in.remaining_bytes() == 0) break;
        if (in.ConsumeBool()) {
            const BPE other = fuzz::any_model(in);
            switch (in.ConsumeIntegralInRange(0, 2)) {
                case 0: model.set_vocab(other.vocab()); break;
                case 1: model.set_merge_rank(other.merge_rank()); break;
                default: model.set_token_to_id(other.token_to_id()); break;
            }
            literal_known = false;
        }
    }
    return 0;
}
