// Fuzz target: encode and decode on arbitrary texts and ids against trained
// and arbitrarily assigned models. encode may refuse only with utfcpp's three
// errors or std::out_of_range, and only where they can arise: a surrogate value
// in any text, malformed UTF-8 in a malformed text, a failing merge in an
// assigned model (a trained one holds every merged text). Every id it returns
// is one that token_to_id holds; decode never throws and writes each known
// token's text and a SPACE, or U+FFFD for an id that names no token.
#include <utf8.h>

#include <set>

#include "fuzz_support.hpp"

namespace {

void check_encode(const BPE& model, bool trained, const std::string& text) {
    const bool well_formed = utf8::is_valid(text.begin(), text.end());
    std::vector<varnok::symbol_id> ids;
    try {
        ids = model.encode(text);
    } catch (const utf8::invalid_code_point&) {
        return;
    } catch (const utf8::invalid_utf8&) {
        FUZZ_CHECK(!well_formed);
        return;
    } catch (const utf8::not_enough_room&) {
        FUZZ_CHECK(!well_formed);
        return;
    } catch (const std::out_of_range&) {
        FUZZ_CHECK(!trained);
        return;
    }
    if (model.vocab().empty()) FUZZ_CHECK(ids.empty());
    FUZZ_CHECK(ids.size() <= text.size());
    std::set<varnok::symbol_id> known;
    for (const auto& entry : model.token_to_id()) known.insert(static_cast<varnok::symbol_id>(entry.second));
    for (varnok::symbol_id id : ids) FUZZ_CHECK(known.count(id) == 1);
}

void check_decode(const BPE& model, const std::vector<varnok::symbol_id>& ids) {
    std::string expected;
    if (!model.vocab().empty()) {
        for (varnok::symbol_id id : ids) expected += id < model.vocab().size() ? model.vocab()[id] + ' ' : "\xEF\xBF\xBD";
    }
    FUZZ_CHECK(model.decode(ids) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // As fuzz::any_model chooses, so that the seeds keep their meaning.
    const bool trained = in.ConsumeBool();
    const BPE model = trained ? fuzz::trained_model(in) : fuzz::assigned_model(in);
    check_encode(model, trained, fuzz::text(in, 256));
    std::vector<varnok::symbol_id> ids;
    while (in.remaining_bytes() > 0)
        ids.push_back(in.ConsumeBool() ? in.ConsumeIntegralInRange<varnok::symbol_id>(0, 20)
                                       : in.ConsumeIntegral<varnok::symbol_id>());
    check_decode(model, ids);
    return 0;
}
