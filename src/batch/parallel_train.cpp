// Training on several threads: counting, then the tables joined by a counter
// of whole words (a word met in several tables weighs the sum of its
// counts), then the run that train_fromfile makes once its corpus is read.
// The model does not depend on the order of the joined table's words: a
// merge's count sums over words, and each word's chain changes on its own.
#include "batch/parallel_train.hpp"

#include <utility>

#include "batch/parallel_count.hpp"
#include "trainer/train.hpp"

namespace varnok {

word_table join_tables(std::vector<word_table> tables) {
    if (tables.size() == 1) return std::move(tables.front());
    word_counter joined;
    for (word_table& table : tables) {
        for (std::size_t i = 0; i < table.size(); ++i) joined.add_word(table.word(i), table.count(i));
        table = word_table();
    }
    return std::move(joined).finish();
}

BPE train_in_parallel(std::int32_t vocab_size, corpus_pieces& pieces, unsigned threads,
                      const std::function<bool()>& interrupted) {
    word_table words = join_tables(count_in_parallel(pieces, threads, interrupted));
    BPE model(vocab_size);
    train_on_words(model, std::move(words));
    return model;
}

}  // namespace varnok
