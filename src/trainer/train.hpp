// Training from a table of distinct words: the run after a corpus is counted,
// for a caller that counts the corpus its own way (on several threads).
#pragma once

#include "model/bpe.hpp"
#include "trainer/word_table.hpp"
#include "trainer/work_split.hpp"

namespace varnok {

// Takes the words through the alphabet, the chains, the pair index and the
// merge loop, and writes the result into the model, as train_fromfile does
// once its corpus is read: the same refusals on standard error, the same
// progress lines on standard output, the same exceptions. A refusal, or a
// failure before the merges, leaves the model untouched. The merge loop
// splits its large merges as split says and stops when it asks (see
// learn_merges); the model is the same whatever the split.
void train_on_words(BPE& model, word_table words, const work_split& split = {});

}  // namespace varnok
