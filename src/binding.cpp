// The Python module varnok_api: declares the BPE class, its constructor,
// methods and attributes; all conversions are nanobind's own.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include "model/bpe.hpp"

namespace nb = nanobind;
using namespace nb::literals;

NB_MODULE(varnok_api, m) {
    m.doc() = "Varnok BPE tokenizer API";

    nb::class_<BPE>(m, "BPE")
        .def(nb::init<std::int32_t>(), "vocab_size"_a)
        .def("train_fromfile", &BPE::train_fromfile, "filepath"_a, "buffer_size"_a)
        .def("encode", &BPE::encode, "text"_a)
        .def("decode", &BPE::decode, "ids"_a)
        .def_rw("vocab_size", &BPE::vocab_size)
        .def_prop_rw("vocab", &BPE::vocab, &BPE::set_vocab)
        .def_prop_rw("merge_rank", &BPE::merge_rank, &BPE::set_merge_rank)
        .def_prop_rw("token_to_id", &BPE::token_to_id, &BPE::set_token_to_id);
}
