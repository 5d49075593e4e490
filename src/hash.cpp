/*
 * hash.cpp - HASH_TABLE: chained buckets chosen by hash_key(), keys compared
 * without regard to case, entries expired by their time stamp.
 */
#include "hash.h"

#include <stdint.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "assertion.h"
#include "mem.h"

// Declared ahead because the helper is defined last; it frees the key, the value and the entry
// itself, in that order.
static void hash_entry_free(HASH_ENTRY *entry);

/*------------------------------------------------------------- life ---*/
unsigned
hash_key(unsigned n, const char *key)
{
    // n == 0 would make the final modulo divide by zero, so it returns 0 first; a NULL key also
    // maps to bucket 0.
    if (n == 0 || key == nullptr)
        return 0;
    /* unsigned arithmetic: the same bits as a wrapping 32-bit signed sum */
    uint32_t sum = 0;
    for (const char *p = key; *p != '\0'; p++) {
        // Bytes above 0x7F count as negative through the signed char cast. Example: "A" (65) adds
        // 1300 + 8111 + 16 + 4 = 9431, so with 100 buckets it lands in bucket 31.
        int32_t c = (signed char)*p;
        sum += (uint32_t)(c * 20) + 8111u + (uint32_t)(c >> 2) + (uint32_t)(c >> 4);
    }
    return sum % n;
}

HASH_TABLE *
hash_create(int buckets)
{
    if (buckets <= 0)
        return nullptr;
    HASH_TABLE *table = static_cast<HASH_TABLE *>(xmalloc(sizeof(HASH_TABLE)));
    table->n_buckets = (unsigned)buckets;
    table->buckets = static_cast<HASH_ENTRY **>(xmalloc(sizeof(HASH_ENTRY *) * (size_t)buckets));
    return table;
}

void
hash_destroy(HASH_TABLE *table)
{
    PELM_ASSERT(table != nullptr);
    for (unsigned i = 0; i < table->n_buckets; i++) {
        HASH_ENTRY *entry = table->buckets[i];
        while (entry != nullptr) {
            HASH_ENTRY *next = entry->next;
            hash_entry_free(entry);
            entry = next;
        }
        table->buckets[i] = nullptr;
    }
    free(table->buckets);
    free(table);
}

/*---------------------------------------------------------- lookups ---*/
HASH_ENTRY *
hash_search(HASH_TABLE *table, const char *key)
{
    PELM_ASSERT(table != nullptr);
    if (key == nullptr)
        return nullptr;
    // The bucket comes from the exact bytes while strcasecmp ignores case, so "Host" and "host"
    // may land in different buckets and not find each other.
    for (HASH_ENTRY *entry = table->buckets[hash_key(table->n_buckets, key)]; entry != nullptr;
         entry = entry->next) {
        if (strcasecmp(entry->key, key) == 0)
            return entry;
    }
    return nullptr;
}

HASH_ENTRY *
hash_insert(HASH_TABLE *table, const char *key, void *value)
{
    PELM_ASSERT(table != nullptr);
    if (key == nullptr || value == nullptr)
        return nullptr;
    // Walking a pointer to the link, not to the entry, lets an empty bucket and the chain's tail
    // be handled alike: the new entry is stored through *link.
    HASH_ENTRY **link = &table->buckets[hash_key(table->n_buckets, key)];
    for (; *link != nullptr; link = &(*link)->next) {
        if (strcasecmp((*link)->key, key) == 0) {
            /* the first value stays: its holder may still point into it */
            free(value);
            return *link;
        }
    }
    HASH_ENTRY *entry = static_cast<HASH_ENTRY *>(xmalloc(sizeof(HASH_ENTRY)));
    entry->key = xstrdup(key);
    entry->value = value;
    *link = entry;
    return entry;
}

/*--------------------------------------------------------- removals ---*/
void
hash_purge(HASH_TABLE *table, const char *key)
{
    PELM_ASSERT(table != nullptr);
    if (key == nullptr)
        return;
    // The pointer to the link unlinks the match without keeping track of the previous entry.
    HASH_ENTRY **link = &table->buckets[hash_key(table->n_buckets, key)];
    for (; *link != nullptr; link = &(*link)->next) {
        if (strcasecmp((*link)->key, key) == 0) {
            HASH_ENTRY *entry = *link;
            *link = entry->next;
            hash_entry_free(entry);
            return;
        }
    }
}

int
hash_expire_at(HASH_TABLE *table, unsigned age, time_t now)
{
    PELM_ASSERT(table != nullptr);
    int n_removed = 0;
    for (unsigned i = 0; i < table->n_buckets; i++) {
        HASH_ENTRY **link = &table->buckets[i];
        while (*link != nullptr) {
            HASH_ENTRY *entry = *link;
            /* time <= now - age rather than now - time >= age: a stamp far in
             * the past or future cannot overflow the difference */
            if (entry->time <= now - (time_t)age) {
                *link = entry->next;
                hash_entry_free(entry);
                n_removed++;
            } else {
                // Advance only when the entry stays: after a removal *link already holds the next
                // entry. Example: age 600 and now 1000 remove stamps up to 400; a never-stamped
                // entry (time 0) goes as soon as now reaches age.
                link = &entry->next;
            }
        }
    }
    return n_removed;
}

int
hash_expire(HASH_TABLE *table, unsigned age)
{
    return hash_expire_at(table, age, time(nullptr));
}

/*---------------------------------------------------------- helpers ---*/
static void
hash_entry_free(HASH_ENTRY *entry)
{
    PELM_ASSERT(entry->key != nullptr && entry->value != nullptr);
    free(entry->key);
    free(entry->value);
    free(entry);
}
