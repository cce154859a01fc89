#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "model/shared_word_cache.hpp"
#include "model/word_cache.hpp"

using namespace varnok;

namespace {

template <class Cache>
std::vector<symbol_id> found(const Cache& cache, std::string_view word) {
    const auto ids = cache.find(Cache::key_of(word, word.data() + word.size()));
    return ids ? std::vector<symbol_id>(ids->begin(), ids->end()) : std::vector<symbol_id>{};
}

template <class Cache>
void keep(Cache& cache, std::string_view word, const std::vector<symbol_id>& ids) {
    cache.insert(Cache::key_of(word, word.data() + word.size()), ids);
}

const auto word_of = [](std::size_t i) { return " w" + std::to_string(i) + std::string(i % 40, 'x'); };

// Both caches: the model's own, and the one that a batch's threads share.
template <class Cache>
class WordCaches : public testing::Test {};
using Caches = testing::Types<word_cache, shared_word_cache>;
TYPED_TEST_SUITE(WordCaches, Caches);

// Short and long words (lengths that take each way of comparing a word's
// last bytes), words with a zero byte, words that share their first 24 bytes
// or differ in their last one, and a word of the longest kept length with as
// many ids.
TYPED_TEST(WordCaches, FindsWhatWasKeptAndNothingElse) {
    const std::string head24(24, 'h');
    const struct {
        std::string word;
        std::vector<symbol_id> ids;
    } cases[] = {
        {" the", {7}},
        {"a", {1}},
        {std::string("\0b", 2), {0, 2}},
        {"four", {1, 2, 3, 4}},
        {"abc", {3}},
        {"abcdefg", {7, 7}},
        {"abcdefgh", {8}},
        {"abcdefghi", {9, 9}},
        {head24, {9, 9, 9}},
        {head24 + "x", {10}},
        {head24 + "y", {11, 12}},
        {std::string(64, 'z'), std::vector<symbol_id>(64, 65535)},
    };
    TypeParam cache;
    for (const auto& c : cases) {
        EXPECT_TRUE(found(cache, c.word).empty()) << c.word;
        keep(cache, c.word, c.ids);
    }
    for (const auto& c : cases) EXPECT_EQ(found(cache, c.word), c.ids) << c.word;
    const std::vector<std::string> missing_words = {" th", " thee", "b", head24 + "z", std::string(63, 'z'),
                                                    std::string(1, '\0')};
    for (const std::string& missing : missing_words)
        EXPECT_TRUE(found(cache, missing).empty()) << missing;

    // A word whose characters all lack a token is kept with no ids.
    const std::string_view none = " \x01";
    cache.insert(TypeParam::key_of(none, none.data() + none.size()), std::span<const symbol_id>());
    const auto ids = cache.find(TypeParam::key_of(none, none.data() + none.size()));
    ASSERT_TRUE(ids.has_value());
    EXPECT_TRUE(ids->empty());
}

// A word is read in 8-byte pieces, past its end when the text goes on: the
// bytes after it must not change its hash.
TEST(WordCache, KeyDependsOnTheWordAlone) {
    const std::string text = " alphabet soup, and more of it";
    for (std::size_t length = 1; length <= 30; ++length) {
        const std::string_view in_text(text.data(), length);
        const std::string alone(in_text);
        const auto a = word_cache::key_of(in_text, text.data() + text.size());
        const auto b = word_cache::key_of(alone, alone.data() + alone.size());
        EXPECT_EQ(a.hash, b.hash) << length;
    }
}

// Past max_entries words the cache starts afresh, and stays within its
// bound in bytes.
TEST(WordCache, ClearsAtTheCap) {
    word_cache cache;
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

// The shared cache keeps no more words once full, until it is cleared.
TEST(SharedWordCache, KeepsNoMoreWhenFullUntilCleared) {
    shared_word_cache cache;
    for (std::size_t i = 0; i < shared_word_cache::max_entries; ++i) keep(cache, word_of(i), {static_cast<symbol_id>(i)});
    EXPECT_TRUE(cache.full());
    keep(cache, "new", {5});
    EXPECT_TRUE(found(cache, "new").empty());
    EXPECT_EQ(found(cache, word_of(7)), std::vector<symbol_id>{7});
    cache.clear();
    EXPECT_FALSE(cache.full());
    EXPECT_TRUE(found(cache, word_of(7)).empty());
    keep(cache, "new", {5});
    EXPECT_EQ(found(cache, "new"), std::vector<symbol_id>{5});
}

// A room claimed before a clear is not written into after it, where a room
// claimed since may hold other words' records.
TEST(SharedWordCache, ARoomDoesNotOutliveAClear) {
    shared_word_cache cache;
    shared_word_cache::room before, after;
    for (std::size_t i = 0; i < 2; ++i) {  // the second room has a word left
        const std::string word = word_of(i);
        cache.insert(shared_word_cache::key_of(word, word.data() + word.size()), std::vector<symbol_id>{1, 2}, before);
    }
    cache.clear();
    const std::vector<std::pair<std::string, shared_word_cache::room*>> kept = {
        {" after", &after}, {" before", &before}, {" again", &after}, {" and again", &before}};
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const std::string& word = kept[i].first;
        cache.insert(shared_word_cache::key_of(word, word.data() + word.size()),
                     std::vector<symbol_id>{static_cast<symbol_id>(i), 7}, *kept[i].second);
    }
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(found(cache, kept[i].first), (std::vector<symbol_id>{static_cast<symbol_id>(i), 7})) << kept[i].first;
    EXPECT_TRUE(found(cache, word_of(0)).empty());
}

// Threads keep and find words at once, each in its own room as the encoder
// keeps them: each finds every word it kept, and what it finds of the
// others' is what they kept.
TEST(SharedWordCache, ThreadsKeepAndFindAtOnce) {
    shared_word_cache cache;
    constexpr std::size_t words = 20000;
    std::vector<std::thread> threads;
    std::atomic<bool> wrong{false};
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            shared_word_cache::room mine;
            for (std::size_t i = t; i < words; i += 2) {  // two threads keep each word
                const std::string word = word_of(i);
                const auto ids = found(cache, word);
                if (!ids.empty() && ids != std::vector<symbol_id>{static_cast<symbol_id>(i), 1, 2, 3}) wrong = true;
                cache.insert(shared_word_cache::key_of(word, word.data() + word.size()),
                             std::vector<symbol_id>{static_cast<symbol_id>(i), 1, 2, 3}, mine);
                if (found(cache, word).empty()) wrong = true;
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(wrong);
    for (std::size_t i = 0; i < words; ++i) EXPECT_EQ(found(cache, word_of(i)).size(), 4u) << i;
}

}  // namespace
