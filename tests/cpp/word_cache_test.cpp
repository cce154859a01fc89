#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "model/word_cache.hpp"

using namespace varnok;

namespace {

std::vector<symbol_id> found(const word_cache& cache, std::string_view word) {
    const auto ids = cache.find(word_cache::key_of(word, word.data() + word.size()));
    return ids ? std::vector<symbol_id>(ids->begin(), ids->end()) : std::vector<symbol_id>{};
}

void keep(word_cache& cache, std::string_view word, const std::vector<symbol_id>& ids) {
    cache.insert(word_cache::key_of(word, word.data() + word.size()), ids);
}

// Words that fit in a slot and words that need a record (long, or with many
// ids), including words that share their first 24 bytes.
TEST(WordCache, FindsWhatWasKeptAndNothingElse) {
    const std::string head24(24, 'h');
    const struct {
        std::string word;
        std::vector<symbol_id> ids;
    } cases[] = {
        {" the", {7}},
        {"a", {1}},
        {std::string("\0b", 2), {0, 2}},
        {"four", {1, 2, 3, 4}},
        {head24, {9, 9, 9}},
        {head24 + "x", {10}},
        {head24 + "y", {11, 12}},
        {std::string(64, 'z'), std::vector<symbol_id>(64, 65535)},
    };
    word_cache cache;
    for (const auto& c : cases) {
        EXPECT_TRUE(found(cache, c.word).empty()) << c.word;
        keep(cache, c.word, c.ids);
    }
    for (const auto& c : cases) EXPECT_EQ(found(cache, c.word), c.ids) << c.word;
    const std::vector<std::string> missing_words = {" th", " thee", "b", head24 + "z", std::string(63, 'z'),
                                                    std::string(1, '\0')};
    for (const std::string& missing : missing_words)
        EXPECT_TRUE(found(cache, missing).empty()) << missing;
    EXPECT_EQ(cache.size(), std::size(cases));
}

// A word is read in 8-byte pieces, past its end when the text goes on: the
// bytes after it must not change its key.
TEST(WordCache, KeyDependsOnTheWordAlone) {
    const std::string text = " alphabet soup, and more of it";
    for (std::size_t length = 1; length <= 30; ++length) {
        const std::string_view in_text(text.data(), length);
        const std::string alone(in_text);
        const auto a = word_cache::key_of(in_text, text.data() + text.size());
        const auto b = word_cache::key_of(alone, alone.data() + alone.size());
        EXPECT_EQ(a.hash, b.hash) << length;
        EXPECT_EQ(std::vector<std::uint64_t>(a.head, a.head + 3), std::vector<std::uint64_t>(b.head, b.head + 3));
    }
}

// Past max_entries words the cache starts afresh, and stays within its
// bound in bytes.
TEST(WordCache, ClearsAtTheCap) {
    word_cache cache;
    const auto word_of = [](std::size_t i) { return " w" + std::to_string(i) + std::string(i % 40, 'x'); };
    for (std::size_t i = 0; i < word_cache::max_entries; ++i) keep(cache, word_of(i), {static_cast<symbol_id>(i)});
    EXPECT_EQ(cache.size(), word_cache::max_entries);
    EXPECT_EQ(found(cache, word_of(0)), std::vector<symbol_id>{0});
    EXPECT_LE(cache.bytes(), word_cache::bytes_at_cap);

    keep(cache, "new", {5});
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(found(cache, word_of(0)).empty());
    EXPECT_EQ(found(cache, "new"), std::vector<symbol_id>{5});
    EXPECT_LE(cache.bytes(), word_cache::bytes_at_cap);
}

}  // namespace
