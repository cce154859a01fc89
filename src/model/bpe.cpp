// The model's constructor: a new model is untrained (empty vocab).
#include "bpe.hpp"

BPE::BPE(std::int32_t vocab_size_) : vocab_size(vocab_size_) {}
