/*
 * blocks.h - the refusal counters of the filters: one counter per filter
 * that can refuse a request or a response, fed from the request path and
 * read by the "/metrics" page.
 */
#pragma once

#include <cstdint>

/* BlockKind - the filters whose refusals are counted, one counter each.
 * The label value of each is blocks_name(). */
enum BlockKind : int {
    BLOCKS_URL,     /* the URL filter (also on category profiles) */
    BLOCKS_MIME,    /* the MIME filter */
    BLOCKS_KEYWORD, /* the keyword filter */
    BLOCKS_SCANNER, /* a virus scanner found something */
    BLOCKS_ICAP,    /* an ICAP service replaced the message */
    BLOCKS_LIMITS,  /* time, request, download and upload limits */
    BLOCKS_DNSBL,   /* a DNS blacklist listed the domain */
    BLOCKS_URLBL,   /* the URL blacklist */
    BLOCKS_N
};

/* blocks_add() - counts one refusal by <which>: one relaxed atomic
 * addition, no lock, callable from any thread. */
void blocks_add(BlockKind which);

/* blocks_count() - the refusals counted for <which> since start. */
uint64_t blocks_count(BlockKind which);

/* blocks_name() - the label value of <which> ("url", "mime", ...). */
const char *blocks_name(BlockKind which);
