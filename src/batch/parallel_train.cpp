// Training on several threads: counting, then the tables joined, then the
// run that train_fromfile makes once its corpus is read. The join splits the
// words into parts by a hash of their symbols, so that equal words meet in
// one part; each part is joined on a thread of its own by a counter of whole
// words (a word met in several tables weighs the sum of its counts), and the
// parts, which share no word, are laid end to end. The stages then run with
// threads kept for them, to which the merge loop hands its large merges. The
// model does not depend on the order of the joined table's words: a pair's
// count sums over words, and each word's chain changes on its own.
#include "batch/parallel_train.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "batch/parallel_count.hpp"
#include "batch/part_threads.hpp"
#include "trainer/train.hpp"

namespace varnok {
namespace {

// The part of parts that a word goes to. The high bits of the product carry
// every symbol.
std::size_t part_of(std::span<const symbol_value> word, std::size_t parts) {
    std::uint64_t h = 0x243F6A8885A308D3ULL;
    for (const symbol_value value : word) h = (h + value) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h >> 32) % parts;
}

}  // namespace

word_table join_tables(std::vector<word_table> tables, unsigned threads) {
    if (tables.size() == 1) return std::move(tables.front());
    const std::size_t parts = std::max(threads, 1u);
    std::vector<word_table> joined(parts);
    std::vector<std::exception_ptr> errors(parts);
    const auto join_part = [&](std::size_t part) {
        try {
            // The words spread evenly over the parts, and a part has at
            // least as many as any one table gives it: room for the largest
            // table's share spares most of the index's growth.
            word_counter counter;
            std::size_t words = 0;
            for (const word_table& table : tables) words = std::max(words, table.size() / parts);
            counter.reserve(words);
            for (const word_table& table : tables)
                for (std::size_t i = 0; i < table.size(); ++i)
                    if (part_of(table.word(i), parts) == part) counter.add_word(table.word(i), table.count(i));
            joined[part] = std::move(counter).finish();
        } catch (...) {
            errors[part] = std::current_exception();
        }
    };
    // Every piece of the join but the first goes to a thread of its own while
    // threads are to be had; the calling thread joins the first and any left.
    std::vector<std::thread> helpers;
    for (std::size_t part = 1; part < parts; ++part) {
        try {
            helpers.emplace_back(join_part, part);
        } catch (const std::system_error&) {
            break;
        }
    }
    for (std::size_t part = helpers.size() + 1; part < parts; ++part) join_part(part);
    join_part(0);
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
    std::vector<word_table>().swap(tables);

    std::size_t words = 0;
    std::size_t symbols = 0;
    for (const word_table& part : joined) {
        words += part.size();
        symbols += part.symbols().size();
    }
    word_table table;
    table.reserve(words, symbols);
    for (word_table& part : joined) {
        for (std::size_t i = 0; i < part.size(); ++i) table.append(part.word(i), part.count(i));
        part = word_table();
    }
    return table;
}

BPE train_in_parallel(std::int32_t vocab_size, corpus_pieces& pieces, unsigned threads,
                      const std::function<bool()>& interrupted, std::size_t min_merge_places,
                      std::size_t min_split_items) {
    word_table words = join_tables(count_in_parallel(pieces, threads, interrupted), threads);
    BPE model(vocab_size);
    part_threads stage_threads(threads);
    work_split split = stage_threads.split(interrupted);
    split.min_merge_places = min_merge_places;
    split.min_split_items = min_split_items;
    train_on_words(model, std::move(words), split);
    return model;
}

}  // namespace varnok
