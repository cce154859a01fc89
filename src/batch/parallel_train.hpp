// Training on several threads: the corpus is counted on threads into tables
// of their own, the tables are joined into one of distinct words, and the
// trainer's stages take it from there on the calling thread, which hands the
// large merges' joins out to the threads, so the model is the one that
// train_fromfile learns from the same bytes, whatever the threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "batch/corpus_pieces.hpp"
#include "model/bpe.hpp"
#include "trainer/word_table.hpp"
#include "trainer/work_split.hpp"

namespace varnok {

// The distinct words of several tables, each once with the sum of its
// counts, joined on threads threads (the calling thread is one).
word_table join_tables(std::vector<word_table> tables, unsigned threads);

// A model of vocab_size trained on the pieces, counted on threads threads
// (see count_in_parallel, which interrupted is handed to); the stages over
// at least min_split_items nodes or symbols are built on the threads too,
// the merges of at least min_merge_places places are joined there, and the
// merge loop asks interrupted too. What the trainer's stages write on
// standard output and standard error is as train_fromfile writes it after
// reading; a refusal gives an untrained model. Throws the first failure in
// corpus order, and what the stages throw; the model then goes.
BPE train_in_parallel(std::int32_t vocab_size, corpus_pieces& pieces, unsigned threads,
                      const std::function<bool()>& interrupted,
                      std::size_t min_merge_places = work_split{}.min_merge_places,
                      std::size_t min_split_items = work_split{}.min_split_items);

}  // namespace varnok
