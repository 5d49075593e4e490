/*
 * blocks.cpp - the filters' refusal counters: relaxed atomics, no lock.
 */
#include "blocks.h"

#include <atomic>

// Indexed by BlockKind, so the names must stay in the enum's order; eight names for eight kinds.
static const char *const BLOCKS_NAMES[BLOCKS_N] = {
    "url", "mime", "keyword", "scanner", "icap", "limits", "dnsbl", "urlbl",
};

// Static storage starts every counter at 0.
static std::atomic<uint64_t> blocks_counters[BLOCKS_N];

void
blocks_add(BlockKind which)
{
    // A kind outside 0..BLOCKS_N-1 is dropped rather than indexing past the array.
    if (which >= 0 && which < BLOCKS_N)
        blocks_counters[which].fetch_add(1, std::memory_order_relaxed);
}

uint64_t
blocks_count(BlockKind which)
{
    // An out-of-range kind reads 0, and its name below reads "".
    if (which < 0 || which >= BLOCKS_N)
        return 0;
    return blocks_counters[which].load(std::memory_order_relaxed);
}

const char *
blocks_name(BlockKind which)
{
    return which >= 0 && which < BLOCKS_N ? BLOCKS_NAMES[which] : "";
}
