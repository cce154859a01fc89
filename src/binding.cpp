// The Python module varnok_api: declares the BPE class, its constructor,
// methods and attributes. It converts and forwards: the text of encode is
// read in place as the str's UTF-8 bytes (a str with a lone surrogate has
// none and is refused like any other argument that does not convert), and
// its ids go straight into a new list, each distinct id's int object made once
// per call; every other conversion is nanobind's own. The module keeps no
// state of its own.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include "model/bpe.hpp"
#include "model/open_addressing.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// The int objects of one result list, one per distinct id: open addressing
// from id to object over at least twice as many slots as the list has ids
// (at most the symbol space, where the hash below is a bijection and no slot
// is ever probed twice), so that a short result does short work. The hash
// multiplies in 16 bits, by the top 16 bits of the multiplicative hash's
// factor, and puts the product in the top bits, which pick the slot. The table
// holds borrowed references: each object is owned by the list it was put in,
// which outlives the table.
class id_objects {
public:
    explicit id_objects(std::size_t ids)
        : slots_(std::bit_ceil(std::clamp<std::size_t>(2 * ids, 16, varnok::symbol_space))), probe_(slots_.size()) {}

    // A new reference to the int object of id.
    PyObject* operator()(varnok::symbol_id id) {
        const std::uint64_t hash = std::uint64_t{static_cast<std::uint16_t>(id * 0x9E37u)} << 48;
        for (std::size_t i = probe_.home(hash);; i = probe_.next(i)) {
            slot& s = slots_[i];
            if (s.object == nullptr) {
                s = {PyLong_FromLong(id), id};
                if (s.object == nullptr) throw nb::python_error();
                return s.object;
            }
            if (s.id == id) return Py_NewRef(s.object);
        }
    }

private:
    struct slot {
        PyObject* object;
        varnok::symbol_id id;
    };
    std::vector<slot> slots_;
    varnok::linear_probe probe_;
};

nb::typed<nb::list, int> encode(const BPE& model, std::string_view text) {
    const std::vector<varnok::symbol_id> ids = model.encode(text);
    nb::list list = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(ids.size())));
    if (!list.is_valid()) throw nb::python_error();
    id_objects object_of(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), object_of(ids[i]));
    return nb::typed<nb::list, int>(std::move(list));
}

}  // namespace

NB_MODULE(varnok_api, m) {
    m.doc() = "Varnok BPE tokenizer API";

    nb::class_<BPE>(m, "BPE")
        .def(nb::init<std::int32_t>(), "vocab_size"_a)
        .def("train_fromfile", &BPE::train_fromfile, "filepath"_a, "buffer_size"_a)
        .def("encode", &encode, "text"_a)
        .def("decode", &BPE::decode, "ids"_a)
        .def_rw("vocab_size", &BPE::vocab_size)
        .def_prop_rw("vocab", &BPE::vocab, &BPE::set_vocab)
        .def_prop_rw("merge_rank", &BPE::merge_rank, &BPE::set_merge_rank)
        .def_prop_rw("token_to_id", &BPE::token_to_id, &BPE::set_token_to_id);
}
