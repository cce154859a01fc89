// Fuzz target: the encoder against its literal quadratic algorithm, on
// trained and arbitrarily assigned models, with short texts and with texts
// long enough to be encoded segment by segment. Both must return the same ids
// or fail with the same exception type.
#include <typeinfo>

#include "fuzz_support.hpp"
#include "literal_encoder.hpp"

namespace {

// The ids, or the type of the exception that ended the call.
struct outcome {
    std::vector<varnok::symbol_id> ids;
    const std::type_info* failure = nullptr;
};

template <typename Encode>
outcome run(Encode encode) {
    outcome result;
    try {
        result.ids = encode();
    } catch (const std::exception& error) {
        result.failure = &typeid(error);
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const BPE model = fuzz::any_model(in);
    const std::string text = in.ConsumeBool() ? fuzz::long_text(in) : fuzz::text(in, 512);
    const outcome fast = run([&] { return model.encode(text); });
    const outcome literal = run([&] { return literal_encode(model, text); });
    FUZZ_CHECK((fast.failure == nullptr) == (literal.failure == nullptr));
    if (literal.failure != nullptr)
        FUZZ_CHECK(*fast.failure == *literal.failure);
    else
        FUZZ_CHECK(fast.ids == literal.ids);
    return 0;
}
