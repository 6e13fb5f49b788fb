// SPDX-License-Identifier: BSD-2-Clause
#include "parse/huffman_segments.h"

#include <cstring>

#include "base/byte_loads.h"
#include "base/checked_memory.h"
#include "huffman/decode_table.h"
#include "huffman/standard_tables.h"

namespace mjframe {

namespace {

// Prepares the set and writes the standard tables noted so far, as their
// builds would have left them.
void prepare_target(dht_target& target) {
    prepare_huff_table_set(*target.set);
    for (int32_t slot = 0; slot < 4; ++slot) {
        if ((target.noted_standard & (1u << slot)) != 0) {
            copy_built_table(target.set->slots[slot], standard_huff_set.slots[slot]);
        }
    }
    target.prepared = true;
}

}  // namespace

int32_t read_dht_segment(int32_t& pos, const uint8_t* data, int32_t data_size,
                         dht_target& target) {
    if (pos + 2 >= data_size) return DEC_ERR_STREAM;
    const int32_t end = pos + static_cast<int32_t>(load_be16(data + pos + 1));
    int32_t m = pos + 2;  // index of the last byte read so far
    while (m < end) {
        // Class/identifier byte and 16 counts: data[m + 1 .. m + 17].
        if (m + 17 >= data_size) return DEC_ERR_STREAM;
        const uint8_t tc = data[m + 1] >> 4;
        const uint8_t th = data[m + 1] & 15;
        m += 1;
        huff_bits_vals bits_vals{};
        memcpy_s(bits_vals.bits.data(), 16, data + m + 1, 16);
        m += 16;
        const int32_t first_val = m + 1;
        for (int i = 0; i < 16; ++i) {
            bits_vals.vals[i] = data + m + 1;
            m += bits_vals.bits[i];
        }
        // The symbols end at data[m]; with no symbols m is the last count byte.
        if (m >= data_size) return DEC_ERR_STREAM;
        // Tc or Th above 1 would select a slot outside the set: skip the table.
        if (target.set != nullptr && tc <= 1 && th <= 1) {
            const int32_t slot = th + 2 * tc;
            const uint32_t bit = 1u << slot;
            // The usual frame carries the standard tables: their build is
            // known, so it is copied rather than made again, or only noted
            // while the set is still untouched.
            if (is_standard_table(slot, bits_vals.bits, data + first_val, m + 1 - first_val)) {
                if (target.prepared) {
                    copy_built_table(target.set->slots[slot], standard_huff_set.slots[slot]);
                } else {
                    target.noted_standard |= bit;
                }
                target.filled_slots |= bit;
            } else {
                if (!target.prepared) prepare_target(target);
                if (build_huff_table(target.set->slots[slot], bits_vals)) target.filled_slots |= bit;
            }
        }
    }
    pos = m;
    return DEC_OK;
}

table_choice choose_huffman_tables(dht_target& target, const frame_info& info, bool dht_seen,
                                   bool standard_set_wanted) {
    const huff_table_set& standard = standard_huff_set;
    // The fast path's tables are the standard ones in the usual places.
    const bool usual = info.dc_selector == USUAL_SELECTORS && info.ac_selector == USUAL_SELECTORS;
    huff_table_set& set = *target.set;
    if (!target.prepared) {
        // Every table the frame defined was the standard one of its slot, and
        // a slot it did not define takes the standard table: the set would be
        // the standard set, known without building or comparing it.
        table_choice choice = table_choice::own_selectors;
        if (usual) choice = dht_seen ? table_choice::standard_tables : table_choice::no_tables;
        if (standard_set_wanted || !uses_standard_tables(choice)) {
            memcpy_s(bytes_of(set), sizeof set, bytes_of(standard), sizeof standard);
        }
        return choice;
    }
    // A table the frame does not define is the standard one, as for a frame
    // without any DHT; a slot left empty would decode symbols of no bits.
    for (int32_t slot = 0; slot < 4; ++slot) {
        if ((target.filled_slots & (1u << slot)) == 0) {
            memcpy_s(bytes_of(set.slots[slot]), sizeof(huff_table),
                     bytes_of(standard.slots[slot]), sizeof(huff_table));
        }
    }
    const auto standard_set = [&] {
        return usual && std::memcmp(&set, &standard, sizeof set) == 0;
    };
    if (standard_set()) return dht_seen ? table_choice::standard_tables : table_choice::no_tables;
    return usual ? table_choice::own_tables : table_choice::own_selectors;
}

}  // namespace mjframe
