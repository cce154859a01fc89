// The model's constructor and the setters of its tables: a new model is
// untrained (empty vocab).
#include "bpe.hpp"

#include <utility>

BPE::BPE(std::int32_t vocab_size_) : vocab_size(vocab_size_) {}

void BPE::set_vocab(std::vector<std::string> value) { replace(vocab_, std::move(value)); }
void BPE::set_merge_rank(merge_table value) { replace(merge_rank_, std::move(value)); }
void BPE::set_token_to_id(token_table value) { replace(token_to_id_, std::move(value)); }
