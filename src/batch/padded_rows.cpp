// Fixed-length rows: a document at a time, its row written left to right.
#include "batch/padded_rows.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace varnok {

// Equal neighbours pass, as an empty document gives them, and so does an empty list. With 5 ids,
// {0, 3, 3, 5} passes and {0, 3, 2} throws at the 2.
void check_offsets(std::span<const std::int64_t> offsets, std::size_t ids) {
    for (std::size_t i = 0; i < offsets.size(); ++i)
        if (offsets[i] < (i == 0 ? 0 : offsets[i - 1]) || std::cmp_greater(offsets[i], ids))
            throw std::invalid_argument("offsets must rise, from 0 on, to at most the number of ids");
}

template <class T>
void fill_rows(std::span<const symbol_id> ids, std::span<const std::int64_t> offsets, const row_shape& shape, T* rows,
               T* mask) {
    // Both checks come before the first write, so a call that throws leaves rows and mask
    // untouched.
    check_offsets(offsets, ids.size());
    const std::size_t added = std::size_t{shape.prepend.has_value()} + std::size_t{shape.append.has_value()};
    if (shape.length < added) throw std::invalid_argument("length leaves no room for the ids added to each row");
    const std::size_t room = shape.length - added;
    // Written as i + 1 so that empty offsets make no rows, where size() - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i, rows += shape.length, mask += shape.length) {
        std::span<const symbol_id> document = ids.subspan(static_cast<std::size_t>(offsets[i]),
                                                          static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
        // With length 8 and both added ids, room is 6: of 10 ids, cut_left keeps the last six,
        // otherwise the first six.
        if (document.size() > room)
            document = shape.cut_left ? document.last(room) : document.first(room);
        std::size_t at = 0;
        if (shape.prepend) rows[at++] = static_cast<T>(*shape.prepend);
        at = static_cast<std::size_t>(std::copy(document.begin(), document.end(), rows + at) - rows);
        if (shape.append) rows[at++] = static_cast<T>(*shape.append);
        // The mask follows the count at, not the values, so a document's id equal to pad still
        // gets 1.
        std::fill(mask, mask + at, T{1});
        std::fill(rows + at, rows + shape.length, static_cast<T>(shape.pad));
        std::fill(mask + at, mask + shape.length, T{0});
    }
}

// The template's body is visible only here, so each item type that callers use needs its
// instantiation.
template void fill_rows(std::span<const symbol_id>, std::span<const std::int64_t>, const row_shape&, std::uint16_t*,
                        std::uint16_t*);
template void fill_rows(std::span<const symbol_id>, std::span<const std::int64_t>, const row_shape&, std::int32_t*,
                        std::int32_t*);
template void fill_rows(std::span<const symbol_id>, std::span<const std::int64_t>, const row_shape&, std::int64_t*,
                        std::int64_t*);

}  // namespace varnok
