/*
 * hash.h - HASH_TABLE, a string-keyed chained hash table whose entries carry a
 * time stamp for expiry (DNS cache, user caches). No lock of its own: every
 * user guards its table with its own mutex.
 */
#pragma once

#include <ctime>

/* One entry. <key> and <value> are owned by the table. */
struct HASH_ENTRY {
    HASH_ENTRY *next;                       /* next entry of the same bucket */
    time_t time;                            /* seconds since the epoch; 0 when inserted, set by the user */
    char *key;                              /* owned copy */
    void *value;                            /* owned, separately allocated (malloc family); never NULL */
    int data;                               /* spare integer for the user; 0 when inserted */
};

struct HASH_TABLE {
    unsigned n_buckets;                     /* fixed at creation */
    HASH_ENTRY **buckets;                   /* owned: n_buckets chain heads */
};

/* hash_key() - the bucket of <key> among <n> buckets: the sum over its bytes c
 * (signed 8-bit) of c * 20 + 8111 + (c >> 2) + (c >> 4) in 32 bits, taken as
 * unsigned, modulo <n>. The empty key, and n == 0, give 0. Also names cache
 * index buckets and cache file directories, so it must never change. */
unsigned hash_key(unsigned n, const char *key);

/* hash_create() - an empty table of <buckets> buckets, owned by the caller
 * (hash_destroy()). NULL when <buckets> is not positive. */
HASH_TABLE *hash_create(int buckets);

/* hash_destroy() - frees every entry, key and value, then the table. */
void hash_destroy(HASH_TABLE *table);

/* hash_search() - the entry whose key equals <key> without regard to case,
 * looked up in the bucket of <key>'s exact bytes; NULL for a NULL key or no
 * match. The entry stays owned by the table. */
HASH_ENTRY *hash_search(HASH_TABLE *table, const char *key);

/* hash_insert() - adds <key> -> <value> at the end of its bucket's chain and
 * returns the new entry (time 0, data 0); the table then owns <value>. When
 * the key exists, <value> is freed and the existing entry returned unchanged.
 * A NULL key or NULL value returns NULL and leaves <value> with the caller. */
HASH_ENTRY *hash_insert(HASH_TABLE *table, const char *key, void *value);

/* hash_purge() - removes and frees the entry of <key> when present. */
void hash_purge(HASH_TABLE *table, const char *key);

/* hash_expire_at() - removes every entry whose time is <age> or more seconds
 * before <now>; returns how many. Entries stamped in the future stay. */
int hash_expire_at(HASH_TABLE *table, unsigned age, time_t now);

/* hash_expire() - hash_expire_at() with the current time. */
int hash_expire(HASH_TABLE *table, unsigned age);

/* A NULL <table> given to any of these, or an entry without key or value met
 * while freeing, is a fatal assertion: it can only be our own bug. */
