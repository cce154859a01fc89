// Special tokens in the batch encoder: the scan against a plain search
// (leftmost, then longest) on a table of cases and on random texts, with one
// first byte (the memchr path) and several; a batch on several threads
// against a loop of BPE::encode over the pieces, with prepend and append; a
// disallowed special; decode_text with specials.
#include "batch/special_tokens.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "batch/batch_encoder.hpp"
#include "model/bpe.hpp"

using namespace varnok;

namespace {

using found = std::vector<std::pair<std::size_t, std::size_t>>;  // (at, index)

found scan(const std::vector<std::string>& texts, const std::vector<special_use>& uses, std::string_view text) {
    std::vector<special_scan::match> matches;
    special_scan(texts, uses).find_all(text, matches);
    found out;
    for (const auto& m : matches) out.emplace_back(m.at, m.index);
    return out;
}

// The plain search: at each byte, the longest special looked for that starts
// there, if any, then on after it.
found plain_scan(const std::vector<std::string>& texts, const std::vector<special_use>& uses, std::string_view text) {
    found out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t best = texts.size();
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (uses[i] != special_use::text && text.substr(at).starts_with(texts[i]) &&
                (best == texts.size() || texts[i].size() > texts[best].size()))
                best = i;
        if (best == texts.size()) {
            ++at;
        } else {
            out.emplace_back(at, best);
            at += texts[best].size();
        }
    }
    return out;
}

std::vector<special_use> all_allowed(std::size_t n) { return std::vector<special_use>(n, special_use::allowed); }

}  // namespace

TEST(SpecialScan, LeftmostThenLongest) {
    using u = special_use;
    const std::vector<std::string> texts = {"<e>", "<eot>", "t><", "x", "<"};
    struct test_case {
        std::vector<special_use> uses;
        std::string_view text;
        found expected;
    };
    const std::vector<test_case> cases = {
        {all_allowed(5), "", {}},
        {all_allowed(5), "<eot>", {{0, 1}}},                  // longest of "<", "<e>"'s start, "<eot>"
        {all_allowed(5), "a<eot><eot>", {{1, 1}, {6, 1}}},    // in a row
        {all_allowed(5), "<eo<e>", {{0, 4}, {3, 0}}},         // "<" where nothing longer matches
        {all_allowed(5), "ot><e>x", {{1, 2}, {6, 3}}},        // "t><" is leftmost: no "<e>" in its "<"
        {{u::text, u::text, u::allowed, u::text, u::text}, "<eot><", {{3, 2}}},  // only those looked for
        {{u::text, u::disallowed, u::text, u::text, u::text}, "x<eot", {}},
        {std::vector<special_use>(5, u::text), "<eot>", {}},
    };
    for (const test_case& c : cases) EXPECT_EQ(scan(texts, c.uses, c.text), c.expected) << c.text;
}

TEST(SpecialScan, SameAsAPlainSearchOnRandomTexts) {
    std::mt19937 rng(3);
    const std::vector<std::vector<std::string>> sets = {
        {"<|a|>", "<|ab|>", "<|", "<<"},                     // one first byte: memchr
        {"<|a|>", "a|", "|>", "b", "\xC3\xA9", "ab<|"},      // five: memchr for each
        {"<|a|>", "a|", "|>", "b", "c", " <", "e", "f", "g"},  // nine: a lookup a byte
    };
    const std::string alphabet = "<|>ab cefg";
    for (const auto& texts : sets) {
        for (int round = 0; round < 2000; ++round) {
            std::string text;
            for (std::size_t n = rng() % 40; n > 0; --n)
                text += rng() % 5 == 0 ? texts[rng() % texts.size()] : std::string(1, alphabet[rng() % alphabet.size()]);
            std::vector<special_use> uses(texts.size());
            for (auto& use : uses) use = static_cast<special_use>(rng() % 3);
            ASSERT_EQ(scan(texts, uses, text), plain_scan(texts, uses, text)) << text;
        }
    }
}

TEST(BatchEncoder, CutsAtSpecialTokensOnSeveralThreads) {
    const std::string marker = "\xC4\xA0";
    BPE model(100);
    const std::vector<std::string> vocab = {"a", "b", marker, "ab", marker + "ab"};
    BPE::token_table token_to_id;
    for (std::size_t i = 0; i < vocab.size(); ++i) token_to_id[vocab[i]] = static_cast<std::uint32_t>(i);
    model.set_vocab(vocab);
    model.set_token_to_id(token_to_id);
    model.set_merge_rank({{make_pair_key(0, 1), 0}, {make_pair_key(2, 3), 1}});
    const std::vector<std::string> specials = {"<e>", "b<", "ab ab"};
    const batch_encoder encoder(model, specials);
    const std::vector<special_use> uses = {special_use::allowed, special_use::allowed, special_use::text};
    const special_scan scan_for(encoder.specials(), uses);

    std::mt19937 rng(5);
    const std::vector<std::string> pieces = {"a", "b", " ", "ab ab", "<e>", "<", "e>", "b<"};
    std::vector<std::string> texts(60'000);
    for (std::string& text : texts)
        for (std::size_t n = rng() % 12; n > 0; --n) text += pieces[rng() % pieces.size()];
    const std::vector<std::string_view> documents(texts.begin(), texts.end());
    // The definition: a loop of BPE::encode over the pieces, a special's id
    // (5 + its index) in its place, between the prepended and appended ids.
    std::vector<std::vector<symbol_id>> expected;
    for (const std::string& text : texts) {
        std::vector<symbol_id> ids = {6};
        std::size_t from = 0;
        auto piece = [&](std::size_t to) {
            if (to > from)
                for (const auto id : model.encode(text.substr(from, to - from))) ids.push_back(static_cast<symbol_id>(id));
        };
        for (const auto& [at, index] : plain_scan(specials, uses, text)) {
            piece(at);
            ids.push_back(static_cast<symbol_id>(5 + index));
            from = at + specials[index].size();
        }
        piece(text.size());
        ids.push_back(5);
        expected.push_back(std::move(ids));
    }
    const batch_options options{&scan_for, symbol_id{6}, symbol_id{5}};
    for (const unsigned threads : {1u, 2u, 3u}) {
        const batch_ids result = encoder.encode(documents, threads, false, {}, options);
        ASSERT_EQ(result.offsets.size, texts.size() + 1);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::vector<symbol_id> got(result.ids.data.get() + result.offsets.data.get()[i],
                                             result.ids.data.get() + result.offsets.data.get()[i + 1]);
            ASSERT_EQ(got, expected[i]) << threads << " threads, document " << i << ": " << texts[i];
        }
    }

    // A disallowed special fails the first document that holds one.
    const std::vector<special_use> refuse_first = {special_use::disallowed, special_use::text, special_use::text};
    const special_scan refusing(encoder.specials(), refuse_first);
    const std::vector<std::string_view> some = {"ab", "ab ab<e>", "<e>"};
    try {
        encoder.encode(some, 2, false, {}, {&refusing, {}, {}});
        ADD_FAILURE() << "no error";
    } catch (const document_error& error) {
        EXPECT_EQ(error.index, 1u);
        EXPECT_STREQ(error.what(), "document 1: holds the special token <e> at byte 5");
    }

    // decode_text: a special's text as it is, or nothing for it.
    const std::vector<symbol_id> ids = {3, 5, 4, 7};
    EXPECT_EQ(encoder.decode_text(ids), "ab<e> abab ab");
    EXPECT_EQ(encoder.decode_text(ids, true), "ab ab");
    EXPECT_THROW(encoder.decode_text(std::vector<symbol_id>{8}), std::out_of_range);
    EXPECT_THROW(batch_encoder(model, {"<e>", "<e>"}), std::invalid_argument);
    EXPECT_THROW(batch_encoder(model, {""}), std::invalid_argument);
}
