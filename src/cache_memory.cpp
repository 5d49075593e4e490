/*
 * cache_memory.cpp - objects held in memory only: their anonymous mappings,
 * growth, unmapping and the cleaning that keeps them within the memory cache
 * size. Objects in a disk store are the store code's; until a store is
 * chosen for an object (select_store), every object lives here.
 */
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "assertion.h"
#include "cache.h"
#include "header.h"
#include "log.h"

Store *
CacheSection::select_store(CONNECTION_T *, CACHEMAP *)
{
    /* No disk store takes objects yet: every object is kept in memory. */
    return nullptr;
}

int
CacheSection::add_unlocked(CACHEMAP *object, const void *bytes, unsigned len)
{
    if (object->data == nullptr)
        putlog(LOG_DEBUG | LOG_CACHE, "caching only in memory");
    if (resize(object, len) < 0)
        return -1;
    memcpy(object->data + object->size, bytes, len);
    object->size += len;
    mem_bytes += len;
    return 0;
}

int
CacheSection::resize(CACHEMAP *object, unsigned grow)
{
    if (grow > 0 && object->mapped >= object->size + grow)
        return 0;
    size_t want;
    const HEADER *resp = object->response;
    if (grow == 0) {
        want = object->size;
    } else if (resp != nullptr && (resp->flags & HEADER_FL_LENGTH) != 0 &&
               object->header_length + static_cast<size_t>(resp->content_length) >=
                   object->size + grow &&
               object->header_length > 0) {
        /* A response of known length is mapped once at its final size. */
        want = object->header_length + static_cast<size_t>(resp->content_length);
    } else {
        want = (object->size + grow + CACHE_MAP_STEP - 1) / CACHE_MAP_STEP * CACHE_MAP_STEP;
    }
    if (want == 0 || want == object->mapped)
        return 0;
    void *map;
    if (object->data != nullptr) {
        map = mremap(object->data, object->mapped, want, MREMAP_MAYMOVE);
        if (map == MAP_FAILED) {
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: p_mremap:%d:%s] unable to create memory map",
                   object->key, errno, strerror(errno));
            return -1;
        }
    } else {
        map = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: mmap:%d:%s] unable to create memory map",
                   object->key, errno, strerror(errno));
            return -1;
        }
        mem_entries++;
        object->flags |= CACHE_MEM;
    }
    object->data = static_cast<char *>(map);
    object->mapped = want;
    madvise(object->data, object->mapped, MADV_WILLNEED);
    return 0;
}

int
CacheSection::map_object(CACHEMAP *)
{
    /* Only objects with a file need mapping again; memory objects never
     * lose their mapping while they are in the index. */
    return -1;
}

void
CacheSection::touch_unlocked(CACHEMAP *object, bool refetched)
{
    object->accessed = time(nullptr);
    if (refetched)
        object->stored = object->accessed;
    journal_add(object);
}

void
CacheSection::md5_again(CACHEMAP *object)
{
    /* Digests are kept for stores that ask for them. */
    strcpy(object->digest, "0");
}

bool
CacheSection::md5_check(CACHEMAP *object)
{
    if (object->store == nullptr)
        strcpy(object->digest, "0");
    return true;
}

int
CacheSection::journal_add(CACHEMAP *object)
{
    /* Memory objects leave no journal record. */
    return object->store == nullptr ? 0 : -1;
}

void
CacheSection::mem_delete(CACHEMAP *object)
{
    PELM_ASSERT((object->flags & CACHE_MEM) != 0 && object->data != nullptr);
    putlog(LOG_DEBUG | LOG_CACHE, "unmapping: %s", object->key);
    madvise(object->data, object->mapped, MADV_DONTNEED);
    munmap(object->data, object->mapped);
    mem_bytes -= std::min(mem_bytes, object->size);
    mem_entries--;
    object->data = nullptr;
    object->mapped = 0;
    object->flags &= ~CACHE_MEM;
}

void
CacheSection::disk_delete(CACHEMAP *object)
{
    object->flags &= ~CACHE_DISK;
}

void
CacheSection::memory_check(CACHEMAP *)
{
    if (mem_entries >= CACHE_MAX_MEMENTRIES || mem_bytes > memory_size)
        clean();
}

void
CacheSection::clean()
{
    if (cleaning)
        return;
    cleaning = true;
    /* Least recently used first, down to the size less the free extra. */
    size_t target = memory_size > memory_extra ? memory_size - memory_extra : 0;
    unsigned cap = CACHE_MAX_MEMENTRIES > 500 ? CACHE_MAX_MEMENTRIES - 500 : 0;
    std::vector<CACHEMAP *> idle;
    for (unsigned b = 0; b < CACHE_INDEX_BUCKETS; b++)
        for (CACHEMAP *o = buckets[b]; o != nullptr; o = o->next)
            if (o->users == 0)
                idle.push_back(o);
    std::stable_sort(idle.begin(), idle.end(),
                     [](const CACHEMAP *a, const CACHEMAP *b) { return a->accessed < b->accessed; });
    putlog(LOG_CACHE, "before cleaning: memory: %u entries, bytes %zu", mem_entries, mem_bytes);
    for (CACHEMAP *o : idle) {
        if (mem_bytes <= target && mem_entries <= cap)
            break;
        object_free(o);
    }
    putlog(LOG_CACHE, "after cleaning: memory: %u entries, bytes %zu", mem_entries, mem_bytes);
    cleaning = false;
}
