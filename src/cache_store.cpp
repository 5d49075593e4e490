/*
 * cache_store.cpp - the disk stores of the cache: object file names, store
 * selection, growing and mapping objects, digests, journals, cleaning, the
 * file deletion queue with its thread, and the graceful exit.
 *
 * DESIGN: everything here runs under the cache section's mutex, except the
 * deletion thread, which only takes the queue's own mutex. A disk object's
 * mapping is shared with its file; before a mapping grows the file's blocks
 * are reserved with posix_fallocate(), so a full disk shows up as ENOSPC on
 * that call (the object is given up and the store marked full) and never as
 * SIGBUS on a write through the mapping. The journal records every state
 * change of an object with one write(); an object counts as stored only when
 * its last record says it is complete and on disk, and when its file has the
 * recorded size (and digest, with verification on) the first time it is
 * mapped again. Anything else is dropped and fetched anew.
 */
#include "cache.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "assertion.h"
#include "connection.h"
#include "filebuf.h"
#include "hash.h"
#include "header.h"
#include "header_build.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "performance.h"

/* Cleaning divides the span of access times into this many steps. */
static const unsigned CACHE_CLEAN_STEPS = 128;
/* The object ceiling cleaning aims at when the mapped objects near the cap. */
static const unsigned CACHE_CLEAN_LOW_ENTRIES = 500;
/* Pause of the deletion thread after each file. */
static const useconds_t CACHE_UNLINK_PAUSE_US = 10000;
/* Seconds the graceful exit waits for a lock another thread holds. */
static const int CACHE_EXIT_LOCK_WAIT = 3;
/* Fields of a complete journal record. */
static const int JOURNAL_FIELDS = 10;

static void digest_compute(const CACHEMAP *object, char *out);
static bool file_write_all(int fd, const char *bytes, size_t len);
static bool object_file_replace(const char *path, const Filebuf &block, const char *body,
                                size_t body_len, const struct utimbuf &times);
static void object_file_done(CACHEMAP *object);
static size_t header_block_length(const void *data, size_t size);
static void object_give_up(CacheSection *cache, CACHEMAP *object);
static bool store_full_is_news(Store *store, int err);
static void store_took_write(Store *store);
static void store_recount(CacheSection *cache, Store *store);
static void store_log(const char *when, const Store &store);
static void store_directory_check(const Store &store);
static unsigned percent(uint64_t part, uint64_t whole);
static int journal_record(const CACHEMAP *object, bool is_appended, char *line, size_t size);
static uint64_t journal_record_hash(const char *line, size_t len);

/* Each journal file opened for appending gets the next number, so an
 * object's last record is known to be in the file appended to now. Guarded
 * by the cache section's mutex. */
static uint64_t journal_generations = 0;
static bool journal_number(const char *text, unsigned long long *value);
static bool journal_digest_valid(const char *text);

/*--------------------------------------------------------- file names ---*/

void
CacheSection::filename(CACHEMAP *object, char *buf, unsigned size)
{
    if (size == 0)
        return;
    buf[0] = '\0';
    if (object->store == nullptr || object->store->directory.empty())
        return;
    char digest[MD5_STRING_SIZE];
    md5_string(object->key, digest);
    snprintf(buf, size, "%s/%.2x/%s", object->store->directory.c_str(),
             hash_key(256, object->key), digest);
}

/*----------------------------------------------------- store selection ---*/

Store *
CacheSection::select_store(CONNECTION_T *conn, CACHEMAP *object)
{
    static const StringList no_profiles;
    const StringList &present = conn != nullptr ? conn->profiles : no_profiles;
    Store *chosen = nullptr;
    unsigned chosen_percent = 0;
    for (Store &store : stores) {
        if (!store.enabled || store.directory.empty() || store.size_limit == 0)
            continue;
        if (store.used > store.size_limit)
            store.full = true;
        if (!profile_find(present, store.profiles))
            continue;
        unsigned used_percent = percent(store.used, store.size_limit);
        if (store_policy == 0) {
            if (chosen == nullptr || store.used < chosen->used)
                chosen = &store;
        } else if (store_policy == 1) {
            if (chosen == nullptr || used_percent < chosen_percent) {
                chosen = &store;
                chosen_percent = used_percent;
            }
        }
    }
    if (object != nullptr)
        object->store = chosen;
    return chosen;
}

/*----------------------------------------------------------- appending ---*/

int
CacheSection::add_unlocked(CACHEMAP *object, const void *bytes, unsigned len)
{
    if ((object->flags & CACHE_INVALID) != 0)
        return -1;
    if ((object->flags & (CACHE_MEM | CACHE_DISK)) == 0 && object->data == nullptr) {
        Store *store = object->store;
        if (store != nullptr && !store->directory.empty()) {
            char path[PATH_MAX];
            filename(object, path, sizeof path);
            /* The subdirectory is the path up to its last slash. */
            std::string subdir(path, strrchr(path, '/') - path);
            if (mkdir(subdir.c_str(), 0755) != 0 && errno != EEXIST) {
                int err = errno;
                if (store_full_is_news(store, err))
                    putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", subdir.c_str(), err, strerror(err));
                if (err == ENOSPC)
                    store->full = true;
                else
                    putlog(LOG_ERROR | LOG_CACHE,
                           "store: %s: failed to create cache directory structure",
                           store->directory.c_str());
            }
            /* A deletion of an older copy still queued must not take this file. */
            unlink_list_zap(path);
            int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                int err = errno;
                if (store_full_is_news(store, err))
                    putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", store->directory.c_str(), err,
                           strerror(err));
                if (err == ENOSPC) {
                    store->full = true;
                    object_give_up(this, object);
                    return -1;
                }
                object->store = nullptr;
            } else {
                object->fd = fd;
                object->flags |= CACHE_DISK;
                store->entries++;
                journal_add(object);
            }
        } else {
            object->store = nullptr;
            putlog(LOG_DEBUG | LOG_CACHE, "caching only in memory");
        }
    }
    if (len == 0)
        return 0;
    if (resize(object, len) != 0) {
        object_give_up(this, object);
        return -1;
    }
    memcpy(object->data + object->size, bytes, len);
    object->size += len;
    mem_bytes += len;
    if ((object->flags & CACHE_DISK) != 0 && object->store != nullptr) {
        object->store->used += len;
        if (object->store->used > object->store->size_limit)
            object->store->full = true;
    }
    return 0;
}

int
CacheSection::resize(CACHEMAP *object, unsigned grow)
{
    if (grow > 0 && object->data != nullptr && object->mapped >= object->size + grow)
        return 0;

    size_t want;
    if (grow == 0) {
        want = object->size;
    } else {
        size_t needed = object->size + grow;
        want = (needed + CACHE_MAP_STEP - 1) / CACHE_MAP_STEP * CACHE_MAP_STEP;
        const HEADER *response = object->response;
        if (response != nullptr && (response->flags & HEADER_FL_LENGTH) != 0 &&
            response->content_length >= 0) {
            /* The first append is the header block itself. */
            size_t head = object->size == 0 && object->header_length == 0 ? grow
                                                                           : object->header_length;
            size_t whole = head + static_cast<size_t>(response->content_length);
            if (whole >= needed)
                want = whole;
        }
    }
    bool is_disk = (object->flags & CACHE_DISK) != 0 && object->fd >= 0;
    if (want == 0 || (want == object->mapped && object->data != nullptr)) {
        if (grow == 0)
            object_file_done(object);
        return 0;
    }

    char path[PATH_MAX] = "";
    if (is_disk) {
        filename(object, path, sizeof path);
        /* Growing reserves the blocks first: a write through the mapping may
         * then never meet a full disk. Shrinking only truncates. */
        int err = 0;
        const char *call = "posix_fallocate";
        if (want > object->mapped) {
            err = posix_fallocate(object->fd, 0, static_cast<off_t>(want));
        } else if (ftruncate(object->fd, static_cast<off_t>(want)) != 0) {
            err = errno;
            call = "ftruncate";
        }
        if (err != 0) {
            if (store_full_is_news(object->store, err)) {
                putlog(LOG_ERROR | LOG_CACHE,
                       "%s: [system: %s:%d:%s] failed to resize [%zu] memory map from %zu to %zu",
                       path, call, err, strerror(err), object->size, object->mapped, want);
                putlog(LOG_ERROR | LOG_CACHE,
                       "cache: memory: %d objects, %u bytes, Memory cache size: %u bytes, Memory "
                       "free extra: %u bytes",
                       static_cast<int>(mem_entries), static_cast<unsigned>(mem_bytes), memory_size,
                       memory_extra);
            }
            if (err == ENOSPC && object->store != nullptr)
                object->store->full = true;
            return -1;
        }
        if (want > object->mapped)
            store_took_write(object->store);
    }

    void *mapping;
    if (object->data != nullptr) {
        mapping = mremap(object->data, object->mapped, want, MREMAP_MAYMOVE);
        if (mapping == MAP_FAILED) {
            int err = errno;
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: p_mremap:%d:%s] unable to create memory map",
                   path[0] != '\0' ? path : object->key, err, strerror(err));
            return -1;
        }
    } else {
        mapping = is_disk ? mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, object->fd, 0)
                          : mmap(nullptr, want, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) {
            int err = errno;
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: mmap:%d:%s] unable to create memory map",
                   path[0] != '\0' ? path : object->key, err, strerror(err));
            return -1;
        }
        mem_entries++;
        object->flags |= CACHE_MEM;
        performance_log.set_cache_mmaps_created(1);
    }
    object->data = static_cast<char *>(mapping);
    object->mapped = want;
    if (grow > 0)
        madvise(object->data, object->mapped, MADV_WILLNEED);
    else
        object_file_done(object);
    return 0;
}

/*----------------------------------------------------- mapping a file ---*/

int
CacheSection::map_object(CACHEMAP *object)
{
    if (object->data != nullptr)
        return 0;
    char path[PATH_MAX];
    filename(object, path, sizeof path);
    int fd = path[0] != '\0' ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_CACHE, "failed to open cache file: %s", path);
        object_give_up(this, object);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s [system: fstat:%d:%s] unable to return information about %s",
               __func__, err, strerror(err), path);
        close(fd);
        object_give_up(this, object);
        return -1;
    }
    size_t file_size = static_cast<size_t>(st.st_size);
    if (file_size != object->size) {
        /* A file that is not what the journal said cannot be proven whole. */
        putlog(LOG_ERROR | LOG_CACHE, "file meta information didn't match journaled data");
        if (object->store != nullptr && (object->flags & CACHE_DISK) != 0)
            object->store->used = object->store->used + file_size - object->size;
        object->size = file_size;
        journal_add(object);
        close(fd);
        object_give_up(this, object);
        return -1;
    }
    /* Every touch dates the file to the object's stored time, a whole
     * second: a file written since by anything else has another time, or a
     * part of a second, even when its size stayed. */
    if (st.st_mtime != object->stored || st.st_mtim.tv_nsec != 0) {
        putlog(LOG_ERROR | LOG_CACHE, "file meta information didn't match journaled data");
        putlog(LOG_DEBUG | LOG_CACHE, "file changed since it was stored: %s", path);
        close(fd);
        object_give_up(this, object);
        return -1;
    }
    if (file_size == 0) {
        putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", object->key);
        close(fd);
        object_give_up(this, object);
        return -1;
    }
    void *mapping = mmap(nullptr, file_size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        int err = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: mmap:%d:%s] unable to create memory map", path,
               err, strerror(err));
        close(fd);
        object_give_up(this, object);
        return -1;
    }
    close(fd);
    /* The journal does not keep where the body starts: the blank line does. */
    size_t header_length = object->header_length != 0 ? object->header_length
                                                        : header_block_length(mapping, file_size);
    if (header_length == 0 || header_length > file_size) {
        putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", object->key);
        munmap(mapping, file_size);
        object_give_up(this, object);
        return -1;
    }
    object->header_length = header_length;
    object->data = static_cast<char *>(mapping);
    object->mapped = file_size;
    object->stored = st.st_mtime;
    object->accessed = st.st_atime;
    object->flags |= CACHE_MEM;
    mem_entries++;
    mem_bytes += file_size;
    performance_log.set_cache_mmaps_created(1);
    madvise(object->data, object->mapped, MADV_WILLNEED);
    if (!md5_check(object)) {
        object_give_up(this, object);
        return -1;
    }
    return 0;
}

/*------------------------------------------------ touching and digests ---*/

void
CacheSection::touch_unlocked(CACHEMAP *object, bool refetched)
{
    time_t now = time(nullptr);
    /* The file's times are whole seconds: a second touch within the same
     * second would set them to what they are. */
    bool is_same_times = !refetched && object->accessed == now;
    object->accessed = now;
    if (refetched)
        object->stored = now;
    if ((object->flags & CACHE_DISK) != 0 && !is_same_times) {
        char path[PATH_MAX];
        filename(object, path, sizeof path);
        struct utimbuf times = {object->accessed, object->stored};
        if (path[0] != '\0')
            utime(path, &times);
    }
    journal_add(object);
}

void
CacheSection::md5_again(CACHEMAP *object)
{
    if (object->store != nullptr && object->store->md5 && object->data != nullptr)
        digest_compute(object, object->digest);
    else
        strcpy(object->digest, "0");
}

bool
CacheSection::md5_check(CACHEMAP *object)
{
    if ((object->flags & CACHE_WRITING) != 0)
        return true;
    if (object->store == nullptr || !object->store->md5) {
        strcpy(object->digest, "0");
        return true;
    }
    if (object->data == nullptr)
        return false;
    char computed[CACHE_DIGEST_LENGTH + 1];
    digest_compute(object, computed);
    if (strcmp(object->digest, "0") == 0 || object->digest[0] == '(') {
        memcpy(object->digest, computed, sizeof computed);
        return true;
    }
    if (strcmp(object->digest, computed) == 0)
        return true;
    putlog(LOG_ERROR | LOG_CACHE, "%s: mismatch, expected: [%s] got: [%s]", "md5_check",
           object->digest, computed);
    return false;
}

/*------------------------------------------------ a refreshed header ---*/

void
CacheSection::header_write_back(CACHEMAP *object)
{
    if ((object->flags & (CACHE_REFRESHED | CACHE_DISK | CACHE_MEM)) !=
            (CACHE_REFRESHED | CACHE_DISK | CACHE_MEM) ||
        (object->flags & (CACHE_WRITING | CACHE_INVALID)) != 0 || object->users != 0 ||
        object->response == nullptr || object->store == nullptr ||
        object->store->directory.empty())
        return;
    char path[PATH_MAX];
    filename(object, path, sizeof path);
    if (path[0] == '\0')
        return;
    /* The age the answer came with is not kept: the server's word made the
     * copy new (validated()), and the file's time is when it did. */
    HEADER *written = http_header_dup(object->response);
    header_text_set(&written->age, nullptr);
    written->headers.remove_if(
        [](const HTTP_HEADER &line) { return strcasecmp(line.name.c_str(), "Age") == 0; });
    Filebuf block;
    int rc = header_build(&block, written, nullptr, HEADER_KIND_CLIENT);
    http_header_free(written);
    size_t body = cache_body_length(object);
    struct utimbuf times = {object->accessed, object->stored};
    if (rc < 0 ||
        !object_file_replace(path, block, object->data + object->header_length, body, times))
        return;
    /* The new file is in place: the object maps it as a stored object is
     * mapped after a restart, and the journal records its size and digest. */
    uint64_t old_size = object->size;
    object->flags &= ~CACHE_REFRESHED;
    http_header_free(object->retired_response);
    object->retired_response = nullptr;
    mem_delete(object);
    object->size = block.size + body;
    object->header_length = 0;
    strcpy(object->digest, "0");
    object->store->used = object->store->used + object->size - old_size;
    if (map_object(object) < 0)
        return;
    md5_again(object);
    journal_add(object);
    putlog(LOG_DEBUG | LOG_CACHE, "refreshed header written: %s", path);
}

/* object_file_replace() - <path> becomes a file of <block> and <body_len>
 * bytes of <body> with <times>: the file is written whole and synced under
 * another name, then renamed over <path>, so that a crash leaves either the
 * old file or the new one, never a part of either. */
static bool
object_file_replace(const char *path, const Filebuf &block, const char *body, size_t body_len,
                    const struct utimbuf &times)
{
    std::string temp = std::string(path) + ".new";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: open:%d:%s] unable to open file %s",
               "header_write_back", err, strerror(err), temp.c_str());
        return false;
    }
    bool is_written = file_write_all(fd, block.data, block.size) &&
                      file_write_all(fd, body, body_len) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && is_written) {
        is_written = false;
        err = errno;
    }
    if (is_written && utime(temp.c_str(), &times) != 0) {
        is_written = false;
        err = errno;
    }
    if (is_written && rename(temp.c_str(), path) != 0) {
        is_written = false;
        err = errno;
    }
    if (!is_written) {
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: %d:%s] %s keeps its old header",
               "header_write_back", err, strerror(err), path);
        unlink(temp.c_str());
    }
    return is_written;
}

/* file_write_all() - writes <len> bytes, however many calls it takes. */
static bool
file_write_all(int fd, const char *bytes, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, bytes, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

/*------------------------------------------------------------ journals ---*/

int
CacheSection::journal_add(CACHEMAP *object)
{
    Store *store = object->store;
    if (store == nullptr || store->directory.empty())
        return 0;
    std::string path = store->directory + "/journal";
    if (store->journal_fd < 0) {
        store->journal_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (store->journal_fd < 0) {
            int err = errno;
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: open:%d:%s] unable to open file %s",
                   "journal_add", err, strerror(err), path.c_str());
            return -1;
        }
        store->journal_generation = ++journal_generations;
        putlog(LOG_CACHE, "opened new %s", path.c_str());
    }
    char line[CACHE_JOURNAL_LINE_MAX];
    int n = journal_record(object, true, line, sizeof line);
    /* Every record of a key this long would be cut: none is written, so an
     * older record can never outlive a newer state. */
    if (n < 0)
        return -1;
    /* The last record of a key decides on replay, and every record of an
     * object goes through here: one the journal already ends with for this
     * object changes nothing. A busy object's hits so append a record a
     * second (its access time), not one each. */
    uint64_t hash = journal_record_hash(line, static_cast<size_t>(n));
    if (object->journaled_generation == store->journal_generation &&
        object->journaled_hash == hash)
        return 0;
    /* One write per record: a crash leaves whole records, or a last one cut
     * short that the reader refuses. */
    if (write(store->journal_fd, line, static_cast<size_t>(n)) != n) {
        int err = errno;
        if (store_full_is_news(store, err))
            putlog(LOG_ERROR | LOG_CACHE, "%s: [system: write:%d:%s] failed to write to [%d] %s",
                   "journal_add", err, strerror(err), store->journal_fd, path.c_str());
        return -1;
    }
    object->journaled_hash = hash;
    object->journaled_generation = store->journal_generation;
    store->journal_records++;
    unsigned limit = journal_entries != 0 ? journal_entries : CACHE_JOURNAL_ENTRIES_DEFAULT;
    if (store->journal_records >= limit)
        journal_write(store);
    return 0;
}

int
CacheSection::journal_write(Store *store)
{
    time_t now = time(nullptr);
    if (store->journal_written == 0)
        store->journal_written = now;
    else if (now - store->journal_written < CACHE_JOURNAL_REWRITE_MIN)
        return 0;

    std::string path = store->directory + "/journal";
    std::string path_new = path + ".new";
    FILE *file = fopen(path_new.c_str(), "w");
    if (file == nullptr) {
        putlog(LOG_ERROR | LOG_CACHE, "failed to open new journal: %s", path_new.c_str());
        return -1;
    }
    putlog(LOG_CACHE, "writing new journal for %s", store->directory.c_str());
    for (unsigned b = 0; b < CACHE_INDEX_BUCKETS; b++) {
        for (CACHEMAP *object = buckets[b]; object != nullptr; object = object->next) {
            if (object->store != store)
                continue;
            char line[CACHE_JOURNAL_LINE_MAX];
            if (journal_record(object, false, line, sizeof line) > 0)
                fputs(line, file);
        }
    }
    bool is_written = fflush(file) == 0;
    if (fsync(fileno(file)) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fsync:%d:%s] unable to write in journal",
               "journal_write", err, strerror(err));
        is_written = false;
    }
    if (fclose(file) != 0) {
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: fclose] unable to close the file pointer",
               "journal_write");
        is_written = false;
    }
    if (store->journal_fd >= 0) {
        fsync(store->journal_fd);
        close(store->journal_fd);
        store->journal_fd = -1;
    }
    /* A rewrite that did not reach the disk whole leaves the old journal,
     * which the records appended until now complete. */
    if (!is_written) {
        unlink(path_new.c_str());
        return -1;
    }
    /* rename() replaces the old journal in one step: a crash leaves one of
     * the two whole. */
    if (rename(path_new.c_str(), path.c_str()) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_CACHE, "%s: [system: rename:%d:%s] journal rename failed",
               "journal_write", err, strerror(err));
        return -1;
    }
    store->journal_records = 0;
    store->journal_written = now;
    return 0;
}

int
CacheSection::journal_read(Store *store)
{
    std::string path = store->directory + "/journal";
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        path += ".new";
        file = fopen(path.c_str(), "r");
    }
    if (file == nullptr) {
        putlog(LOG_WARNING | LOG_CACHE, "store: %s journal missing, all cached objects have been lost",
               store->directory.c_str());
        return -1;
    }
    putlog(LOG_CACHE, "reading journal: %s", path.c_str());

    std::vector<Store *> moved_from;
    char line[CACHE_JOURNAL_LINE_MAX + 2];
    while (fgets(line, sizeof line, file) != nullptr) {
        size_t len = strlen(line);
        if (len > 0 && line[len - 1] != '\n' && !feof(file)) {
            /* Longer than any record: skip the rest of it. */
            int c;
            while ((c = fgetc(file)) != EOF && c != '\n') {
            }
            continue;
        }
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';

        char *field[JOURNAL_FIELDS + 1];
        int n_fields = 0;
        for (char *p = line; n_fields <= JOURNAL_FIELDS;) {
            field[n_fields++] = p;
            char *tab = strchr(p, '\t');
            if (tab == nullptr)
                break;
            *tab = '\0';
            p = tab + 1;
        }
        if (n_fields < 5 || n_fields > JOURNAL_FIELDS || field[1][0] == '\0')
            continue;
        /* Every number whole, the digest whole: a record a crash cut short
         * is not taken. */
        unsigned long long number[9] = {};
        bool is_whole = true;
        for (int i = 0; i < n_fields && i < 9; i++)
            if (i != 1 && !journal_number(field[i], &number[i]))
                is_whole = false;
        if (n_fields == JOURNAL_FIELDS && !journal_digest_valid(field[9]))
            is_whole = false;
        if (!is_whole || number[0] > UINT_MAX)
            continue;

        time_t stored_time = static_cast<time_t>(number[3]);
        CACHEMAP *object = hash_find(field[1]);
        if (object != nullptr) {
            if (object->users > 0)
                continue;
            if (object->store != nullptr && object->store != store && stored_time < object->stored)
                continue;
        } else {
            object = static_cast<CACHEMAP *>(xmalloc(sizeof(CACHEMAP)));
            object->fd = -1;
            object->key = xstrdup(field[1]);
            strcpy(object->digest, "0");
            hash_add(object);
        }
        if (object->store != nullptr && object->store != store)
            moved_from.push_back(object->store);
        object->store = store;
        unsigned kept = object->flags & (CACHE_MEM | CACHE_WAITABLE);
        object->flags = (static_cast<unsigned>(number[0]) & ~(CACHE_MEM | CACHE_WAITABLE)) | kept;
        /* A mapped object keeps the size of its mapping: the accounting holds it. */
        if (object->data == nullptr)
            object->size = static_cast<size_t>(number[2]);
        object->stored = stored_time;
        object->accessed = static_cast<time_t>(number[4]);
        if (n_fields >= 9) {
            object->min_age = static_cast<unsigned>(number[5]);
            object->max_age = static_cast<unsigned>(number[6]);
            object->default_age = static_cast<unsigned>(number[7]);
            object->lm_factor = static_cast<unsigned>(number[8]);
        } else {
            for (const Refresh &rule : refreshes) {
                if (rule.profiles.empty()) {
                    object->min_age = rule.min_age;
                    object->max_age = rule.max_age;
                    object->default_age = rule.default_age;
                    object->lm_factor = rule.lm_factor;
                    break;
                }
            }
        }
        if (n_fields == JOURNAL_FIELDS)
            snprintf(object->digest, sizeof object->digest, "%s", field[9]);
        else
            strcpy(object->digest, "0");
    }
    fclose(file);

    /* The last record of each object decides: only a complete object on
     * disk stays. */
    std::vector<CACHEMAP *> dropped;
    for (unsigned b = 0; b < CACHE_INDEX_BUCKETS; b++) {
        for (CACHEMAP *object = buckets[b]; object != nullptr; object = object->next) {
            if (object->store != store || object->users > 0)
                continue;
            if ((object->flags & CACHE_WAITABLE) != 0)
                pthread_cond_destroy(&object->cond);
            object->flags &= ~(CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION |
                               CACHE_MEM | CACHE_WAITABLE | CACHE_BUFFERWAIT);
            if (object->data != nullptr)
                object->flags |= CACHE_MEM;
            unsigned state =
                object->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD);
            if (state != CACHE_DISK)
                dropped.push_back(object);
        }
    }
    for (CACHEMAP *object : dropped) {
        putlog(LOG_DEBUG | LOG_CACHE, "object %s final state was invalid: %d", object->key,
               static_cast<int>(object->flags));
        if ((object->flags & CACHE_DISK) != 0) {
            char name[PATH_MAX];
            filename(object, name, sizeof name);
            if (name[0] != '\0')
                unlink_list_add(name);
            object->flags &= ~CACHE_DISK;
        }
        if ((object->flags & CACHE_MEM) != 0)
            mem_delete(object);
        object_free(object);
    }
    store_recount(this, store);
    for (Store *other : moved_from)
        store_recount(this, other);
    return 0;
}

void
CacheSection::journals_close()
{
    for (Store &store : stores) {
        if (store.journal_fd >= 0) {
            fsync(store.journal_fd);
            close(store.journal_fd);
            store.journal_fd = -1;
        }
    }
}

void
CacheSection::stores_update()
{
    journals_close();
    std::list<Store> rebuilt;
    for (const Item &item : subsections[0].items)
        rebuilt.emplace_back(item);

    /* Objects follow their store by directory; those of a store that is gone
     * stay as memory-only objects while mapped. */
    std::vector<CACHEMAP *> dropped;
    for (unsigned b = 0; b < CACHE_INDEX_BUCKETS; b++) {
        for (CACHEMAP *object = buckets[b]; object != nullptr; object = object->next) {
            if (object->store == nullptr)
                continue;
            Store *next = nullptr;
            for (Store &candidate : rebuilt)
                if (candidate.enabled && !candidate.directory.empty() &&
                    candidate.directory == object->store->directory) {
                    next = &candidate;
                    break;
                }
            if (next != nullptr) {
                object->store = next;
                continue;
            }
            object->store = nullptr;
            object->flags &= ~CACHE_DISK;
            if (object->fd >= 0) {
                close(object->fd);
                object->fd = -1;
            }
            if (object->data != nullptr)
                continue;
            if (object->users > 0)
                object->flags |= CACHE_INVALID;
            else
                dropped.push_back(object);
        }
    }
    for (CACHEMAP *object : dropped)
        object_free(object);
    stores.swap(rebuilt);

    for (Store &store : stores) {
        if (!store.enabled || store.directory.empty())
            continue;
        store.entries = 0;
        store.used = 0;
        store.full = false;
        store_directory_check(store);
        journal_read(&store);
        journal_write(&store);
    }
}

/*------------------------------------------------------------ cleaning ---*/

void
CacheSection::memory_check(CACHEMAP *object)
{
    /* Any store, not only the object's: on a miss there is no object, and a
     * store filled by misses alone must be cleaned too. */
    (void)object;
    bool is_store_over = false;
    for (const Store &store : stores)
        if (!store.directory.empty() && (store.full || store.used > store.size_limit))
            is_store_over = true;
    if (mem_entries >= CACHE_MAX_MEMENTRIES || mem_bytes > memory_size || is_store_over)
        clean();
}

void
CacheSection::clean()
{
    if (cleaning)
        return;
    time_t now = time(nullptr);
    int interval = clean_interval > 0 ? clean_interval : CACHE_CLEAN_INTERVAL_DEFAULT;
    if (clean_mark != 0 && clean_mark + interval > now) {
        if (clean_warned)
            return;
        clean_warned = true;
        if (mem_bytes > memory_size || mem_entries >= CACHE_MAX_MEMENTRIES) {
            putlog(LOG_WARNING | LOG_CACHE,
                   "memory: [objects:bytes max_size:free_extra - %d:%zu %u:%u] can not clean for "
                   "next %d seconds",
                   static_cast<int>(mem_entries), mem_bytes, memory_size, memory_extra,
                   static_cast<int>(clean_mark + interval - now));
            putlog(LOG_WARNING | LOG_CACHE,
                   "Memory cache size: %u bytes, Memory free extra: %u bytes maybe too less, if "
                   "system has more free memory - increase Memory cache size, else increase "
                   "Memory free extra",
                   memory_size, memory_extra);
        }
        for (const Store &store : stores) {
            if (store.directory.empty() || store.used <= store.size_limit)
                continue;
            putlog(LOG_WARNING | LOG_CACHE,
                   "disk store: %s, entries: %d entries, bytes: %llu, used: %u%%",
                   store.directory.c_str(), static_cast<int>(store.entries),
                   static_cast<unsigned long long>(store.used),
                   percent(store.used, store.size_limit));
            putlog(LOG_WARNING | LOG_CACHE,
                   "disk store %s is underdimensioned, please consider increasing it",
                   store.directory.c_str());
        }
        return;
    }

    cleaning = true;
    putlog(LOG_CACHE, "cleaning triggered");
    /* The candidates, in index order: nobody uses them, and nobody can start
     * to while the mutex is held. */
    std::vector<CACHEMAP *> idle;
    time_t oldest = 0, newest = 0;
    for (unsigned b = 0; b < CACHE_INDEX_BUCKETS; b++) {
        for (CACHEMAP *object = buckets[b]; object != nullptr; object = object->next) {
            if (object->users > 0)
                continue;
            if (idle.empty() || object->accessed < oldest)
                oldest = object->accessed;
            if (idle.empty() || object->accessed > newest)
                newest = object->accessed;
            idle.push_back(object);
        }
    }
    if (idle.empty()) {
        putlog(LOG_WARNING | LOG_CACHE, "no new objects to clean");
        clean_mark = 0;
        cleaning = false;
        return;
    }

    for (Store &store : stores) {
        if (store.directory.empty())
            continue;
        store_log("before", store);
        if (store.full || store.used > store.size_limit) {
            /* Cleaned to the free amount below its limit, or below its usage
             * when the disk filled before the limit was reached. */
            uint64_t base = store.used < store.size_limit ? store.used : store.size_limit;
            store.target = base > store.free_amount ? base - store.free_amount : 0;
        } else {
            store.target = store.size_limit;
        }
    }
    putlog(LOG_CACHE, "before cleaning: memory: %d entries, bytes %u, used: %u%%",
           static_cast<int>(mem_entries), static_cast<unsigned>(mem_bytes),
           percent(mem_bytes, memory_size));

    size_t memory_target = memory_size;
    if (mem_bytes > memory_size)
        memory_target = memory_size > memory_extra ? memory_size - memory_extra : 0;
    unsigned ceiling = mem_entries + CACHE_CLEAN_LOW_ENTRIES >= CACHE_MAX_MEMENTRIES
                           ? CACHE_CLEAN_LOW_ENTRIES
                           : CACHE_MAX_MEMENTRIES;

    time_t step = (newest - oldest) / CACHE_CLEAN_STEPS + 1;
    time_t threshold = oldest + step;
    for (;; threshold += step) {
        for (CACHEMAP *&object : idle) {
            if (object == nullptr)
                continue;
            if ((object->flags & CACHE_DISCARD) != 0) {
                if (now - object->stored <= CACHE_DISCARD_AGE)
                    continue;
            } else if (object->accessed > threshold) {
                continue;
            }
            if ((object->flags & (CACHE_DISK | CACHE_MEM)) == 0) {
                /* No bytes anywhere: nothing that could ever be served. */
                invalidate_unlocked(object);
                object = nullptr;
                continue;
            }
            Store *store = object->store;
            if ((object->flags & CACHE_DISK) != 0 && store != nullptr) {
                if ((object->flags & CACHE_DISCARD) != 0 || store->used > store->target) {
                    invalidate_unlocked(object);
                    object = nullptr;
                    continue;
                }
                store->full = false;
            } else if ((object->flags & CACHE_DISCARD) != 0) {
                invalidate_unlocked(object);
                object = nullptr;
                continue;
            }
            if ((object->flags & CACHE_MEM) != 0 &&
                (mem_bytes > memory_target || mem_entries > ceiling)) {
                if ((object->flags & CACHE_DISK) != 0) {
                    mem_delete(object);
                } else {
                    invalidate_unlocked(object);
                    object = nullptr;
                }
            }
        }
        if (threshold > newest)
            break;
    }

    putlog(LOG_CACHE, "after cleaning: memory: %d entries, bytes %u, used: %u%%",
           static_cast<int>(mem_entries), static_cast<unsigned>(mem_bytes),
           percent(mem_bytes, memory_size));
    if (mem_bytes > (memory_size > memory_extra ? memory_size - memory_extra : 0))
        putlog(LOG_WARNING | LOG_CACHE,
               "memory cache: underdimensioned, please consider increasing memory cache size");
    for (const Store &store : stores)
        if (!store.directory.empty())
            store_log("after", store);
    /* The next run waits a whole interval from now, however old the objects. */
    clean_mark = threshold > now ? threshold : now;
    clean_warned = false;
    cleaning = false;
}

/*--------------------------------------------------- unmapping, deleting ---*/

void
CacheSection::mem_delete(CACHEMAP *object)
{
    PELM_ASSERT(object->data != nullptr);
    if ((object->flags & CACHE_WAITABLE) != 0) {
        pthread_cond_destroy(&object->cond);
        object->flags &= ~CACHE_WAITABLE;
    }
    /* A header refreshed by a 304 is not in the file: it stays. */
    if ((object->flags & CACHE_REFRESHED) == 0) {
        http_header_free(object->response);
        object->response = nullptr;
    }
    madvise(object->data, object->mapped, MADV_DONTNEED);
    if (object->fd >= 0) {
        close(object->fd);
        object->fd = -1;
    }
    putlog(LOG_DEBUG | LOG_CACHE, "unmapping: %s", object->key);
    munmap(object->data, object->mapped);
    object->data = nullptr;
    object->mapped = 0;
    mem_bytes -= object->size < mem_bytes ? object->size : mem_bytes;
    if (mem_entries > 0)
        mem_entries--;
    object->flags &= ~CACHE_MEM;
    performance_log.set_cache_mmaps_deleted(1);
}

void
CacheSection::disk_delete(CACHEMAP *object)
{
    PELM_ASSERT(object->data == nullptr);
    putlog(LOG_DEBUG | LOG_CACHE, "unlinking: %s", object->key);
    if (object->fd >= 0) {
        close(object->fd);
        object->fd = -1;
    }
    Store *store = object->store;
    if (store != nullptr) {
        if (!store->directory.empty()) {
            char path[PATH_MAX];
            filename(object, path, sizeof path);
            unlink_list_add(path);
        }
        store->used -= object->size < store->used ? object->size : store->used;
        if (store->entries > 0)
            store->entries--;
    }
    object->flags &= ~CACHE_DISK;
}

/*------------------------------------------------------ deletion queue ---*/

void
CacheSection::unlink_list_add(const char *path)
{
    pthread_mutex_lock(&unlink_mutex);
    unlink_list.emplace_back(path);
    pthread_cond_signal(&unlink_cond);
    pthread_mutex_unlock(&unlink_mutex);
}

void
CacheSection::unlink_list_zap(const char *path)
{
    pthread_mutex_lock(&unlink_mutex);
    unlink_list.remove(std::string(path));
    pthread_mutex_unlock(&unlink_mutex);
}

void
CacheSection::unlink_thread()
{
    for (;;) {
        pthread_mutex_lock(&unlink_mutex);
        while (unlink_list.empty())
            pthread_cond_wait(&unlink_cond, &unlink_mutex);
        /* The file goes while the queue is held, so unlink_list_zap() can
         * never lose to a deletion already under way: a name zapped is either
         * still queued or gone before the new file is created. */
        std::string path = unlink_list.front();
        int result = unlink(path.c_str());
        int err = errno;
        unlink_list.pop_front();
        size_t n_left = unlink_list.size();
        pthread_mutex_unlock(&unlink_mutex);
        if (result != 0 && err != ENOENT)
            putlog(LOG_ERROR | LOG_CACHE, "%s: delete failed, another %u to be deleted",
                   path.c_str(), static_cast<unsigned>(n_left));
        usleep(CACHE_UNLINK_PAUSE_US);
    }
}

void
CacheSection::graceful_exit()
{
    putlog(LOG_CACHE, "starting graceful exit");
    /* The stop may come from an assertion in a thread that holds one of these
     * locks, or while another thread is stuck with it: each is waited for a
     * bounded time, and what it guards is left as it stands when it cannot be
     * had. The appended journals already tell every object's state. */
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += CACHE_EXIT_LOCK_WAIT;
    if (pthread_mutex_timedlock(&unlink_mutex, &deadline) == 0) {
        for (const std::string &path : unlink_list)
            unlink(path.c_str());
        unlink_list.clear();
        pthread_mutex_unlock(&unlink_mutex);
    } else {
        putlog(LOG_ERROR | LOG_CACHE, "graceful exit: deletion queue busy, its files stay");
    }
    if (mutex_timedlock(&deadline) == 0) {
        for (Store &store : stores) {
            if (store.journal_fd < 0)
                continue;
            store.journal_written = 0; /* the 30-second rule does not hold here */
            journal_write(&store);
        }
        unlock();
    } else {
        putlog(LOG_ERROR | LOG_CACHE,
               "graceful exit: cache busy, the journals stay as they were appended");
    }
    putlog(LOG_CACHE, "graceful exit done");
}

void *
unlink_thread(void *)
{
    cache_section->unlink_thread();
    return nullptr;
}

/*------------------------------------------------------------- helpers ---*/

/* The MD5 of the object's stored bytes (header block and body) in hex. */
static void
digest_compute(const CACHEMAP *object, char *out)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_Digest(object->data, object->size, digest, &digest_len, EVP_md5(), nullptr);
    for (unsigned i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    out[CACHE_DIGEST_LENGTH] = '\0';
}

/* object_file_done() - the final shrink: the file gets its bytes and its
 * descriptor goes (the mapping stays valid without it). */
static void
object_file_done(CACHEMAP *object)
{
    if (object->fd < 0)
        return;
    if (object->data != nullptr)
        msync(object->data, object->mapped, MS_ASYNC);
    close(object->fd);
    object->fd = -1;
}

/* header_block_length() - the length of the header block at the start of
 * <data>, its blank line included; 0 when it does not end within <size>. */
static size_t
header_block_length(const void *data, size_t size)
{
    const char *text = static_cast<const char *>(data);
    for (size_t i = 0; i + 1 < size; i++) {
        if (text[i] != '\n')
            continue;
        if (text[i + 1] == '\n')
            return i + 2;
        if (i + 2 < size && text[i + 1] == '\r' && text[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

/* object_give_up() - a store or file failure: the object is never served,
 * stops being written (its readers wake) and the journal says so. The
 * caller's use stays; its cache_close() or invalidate() frees the object. */
static void
object_give_up(CacheSection *cache, CACHEMAP *object)
{
    if ((object->flags & CACHE_INVALID) == 0) {
        putlog(LOG_DEBUG | LOG_CACHE, "invalidated: %s", object->key);
        object->flags |= CACHE_INVALID;
        cache->journal_add(object);
    }
    object->flags &= ~CACHE_WRITING;
    if ((object->flags & CACHE_WAITABLE) != 0)
        pthread_cond_broadcast(&object->cond);
}

/* store_full_is_news() - whether the failure <err> of a write to <store>
 * should be logged: anything but a full disk always is, a full disk once
 * until the store takes a write again, so that a disk that stays full costs
 * one report rather than one per object tried. */
static bool
store_full_is_news(Store *store, int err)
{
    if (err != ENOSPC || store == nullptr)
        return true;
    if (store->full_reported)
        return false;
    store->full_reported = true;
    putlog(LOG_WARNING | LOG_CACHE,
           "store: %s: the disk is full, no object is kept there until it has room again",
           store->directory.c_str());
    return true;
}

/* store_took_write() - <store> reserved room for an object: a full disk that
 * was reported is over. */
static void
store_took_write(Store *store)
{
    if (store == nullptr || !store->full_reported)
        return;
    store->full_reported = false;
    putlog(LOG_WARNING | LOG_CACHE, "store: %s: the disk has room again, objects are kept",
           store->directory.c_str());
}

/* store_recount() - the object count and bytes of <store> from the objects
 * of the index that have a file there. */
static void
store_recount(CacheSection *cache, Store *store)
{
    store->entries = 0;
    store->used = 0;
    for (unsigned b = 0; b < CACHE_INDEX_BUCKETS; b++) {
        for (CACHEMAP *object = cache->buckets[b]; object != nullptr; object = object->next) {
            if (object->store != store || (object->flags & CACHE_DISK) == 0)
                continue;
            store->entries++;
            store->used += object->size;
        }
    }
}

/* store_log() - the line on a store <when> ("before", "after") cleaning. */
static void
store_log(const char *when, const Store &store)
{
    putlog(LOG_CACHE,
           "%s cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, "
           "diskfull: %d",
           when, store.directory.c_str(), static_cast<int>(store.entries),
           static_cast<unsigned long long>(store.used), percent(store.used, store.size_limit),
           store.full ? 1 : 0);
}

/* percent() - whole percent of <part> in <whole>; 0 when <whole> is 0. */
static unsigned
percent(uint64_t part, uint64_t whole)
{
    return whole == 0 ? 0u : static_cast<unsigned>(part * 100 / whole);
}

/* journal_record() - the record of <object> in <line>: an appended record
 * starts with its line feed, a rewritten one ends with it. Its length, or -1
 * when it does not fit (a record is at most CACHE_JOURNAL_LINE_MAX bytes). */
static int
journal_record(const CACHEMAP *object, bool is_appended, char *line, size_t size)
{
    int n = snprintf(line, size, "%s%d\t%s\t%zu\t%lu\t%lu\t%lu\t%lu\t%lu\t%u\t%s%s",
                     is_appended ? "\n" : "", static_cast<int>(object->flags), object->key,
                     object->size, static_cast<unsigned long>(object->stored),
                     static_cast<unsigned long>(object->accessed),
                     static_cast<unsigned long>(object->min_age),
                     static_cast<unsigned long>(object->max_age),
                     static_cast<unsigned long>(object->default_age), object->lm_factor,
                     object->digest[0] != '\0' ? object->digest : "0", is_appended ? "" : "\n");
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

/* journal_record_hash() - FNV-1a of a record's bytes. */
static uint64_t
journal_record_hash(const char *line, size_t len)
{
    uint64_t hash = 14695981039346656037ULL;
    for (size_t i = 0; i < len; i++) {
        hash ^= static_cast<unsigned char>(line[i]);
        hash *= 1099511628211ULL;
    }
    return hash;
}

/* journal_number() - a field of decimal digits only (at least one). */
static bool
journal_number(const char *text, unsigned long long *value)
{
    if (*text < '0' || *text > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    *value = strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

/* journal_digest_valid() - "0", a digest of 32 hexadecimal digits, or a
 * digest text of the older form that begins with "(". */
static bool
journal_digest_valid(const char *text)
{
    if (strcmp(text, "0") == 0 || text[0] == '(')
        return true;
    if (strlen(text) != CACHE_DIGEST_LENGTH)
        return false;
    for (const char *p = text; *p != '\0'; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

/* A store whose directory is missing or cannot be written keeps nothing on
 * disk: say so plainly, before the journal's line that follows from it. */
static void
store_directory_check(const Store &store)
{
    const char *path = store.directory.c_str();
    struct stat st;
    if (stat(path, &st) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_CACHE,
               "store: %s: the directory %s (%s); nothing is kept on disk there until it is made",
               path, err == ENOENT ? "is missing" : "cannot be reached", strerror(err));
    } else if (!S_ISDIR(st.st_mode)) {
        putlog(LOG_ERROR | LOG_CACHE, "store: %s: not a directory; nothing is kept on disk there",
               path);
    } else if (access(path, W_OK | X_OK) != 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_CACHE,
               "store: %s: the directory cannot be written (%s); nothing is kept on disk there",
               path, strerror(err));
    }
}
