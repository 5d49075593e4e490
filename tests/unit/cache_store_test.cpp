/*
 * cache_store_test.cpp - the disk stores of the cache: object file names,
 * store selection, appending and the mapping's growth, files on disk, the
 * journal written, rewritten and read back (records cut short, final states,
 * records that supersede others), objects whose file is not what the journal
 * says, a full disk, cleaning (targets, order, rate, memory), the deletion
 * queue and its thread, reconfiguration and the graceful exit.
 */
#include "cache.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "performance.h"
#include "sectionfile.h"
#include "test_util.h"

namespace
{

using test_util::read_file;
using test_util::write_file;

// Bytes in one gibibyte (1024 × 1024 × 1024); it is the default store limit and the unit of the
// selection table.
const uint64_t GB = 1073741824ULL;

/* The real section file's "cache" section, built once as in the proxy. */
CacheSection *
section()
{
    // Built once per process on first call: the section file is parsed, a CacheSection is made
    // from it, the parsed file is freed again, and the result is also published through
    // cache_section. Every test shares this one object, so SetUp and TearDown must clear whatever
    // an earlier test left in it.
    static CacheSection *built = [] {
        sectionfile_load(PELMORA_SOURCE_DIR "/etc/section.xml");
        CacheSection *s = new CacheSection();
        sectionfile_free();
        cache_section = s;
        return s;
    }();
    return built;
}

/* One store as the editor would configure it; <dir> is a name inside the
 * test's directory ("" for a store without one). */
struct StoreSetup {
    // A name under the test directory; configure creates the directory and writes its full path
    // into store field 3.
    const char *dir;
    // Size limit in bytes, written to store field 4; cleaning and the full flag compare the
    // store's used bytes against it.
    uint64_t limit;
    // Bytes to clean below the limit, written to store field 5: a limit of 100000 with 30000 here
    // cleans down to 70000.
    unsigned free_amount;
    // Written to store field 6; when set, a finished object gets a digest of CACHE_DIGEST_LENGTH
    // characters instead of "0".
    bool md5;
    // Comma-separated profile names parsed into store field 2; an empty string means the store
    // serves requests with any profiles.
    const char *profiles;
    // Written to store field 0; a disabled store is skipped by select_store.
    bool enabled;
};

// Defaults give a store that is enabled, 1 GB in size, cleaned to its limit (free amount 0),
// without digests and without profiles.
StoreSetup
store_setup(const char *dir, uint64_t limit = GB, unsigned free_amount = 0, bool md5 = false)
{
    return StoreSetup{dir, limit, free_amount, md5, "", true};
}

// Section-wide values copied into the cache fields by configure; the defaults are 64 MiB of
// memory, 8 MiB extra, a 30-second cleaning interval, policy 0 and journal_entries 0.
struct Settings {
    // In the selection table, 0 picks the store with the fewest used bytes, 1 the lowest used
    // share of its limit, and 2 picks no store.
    int policy = 0;
    unsigned memory_size = 64 << 20;
    unsigned memory_extra = 8 << 20;
    int clean_interval = 30;
    int journal_entries = 0;
};

/* Holds the cache's mutex for one scope. */
class Locked
{
  public:
    // Takes the section's mutex; the destructor releases it, so the hold ends with the enclosing
    // scope even when an ASSERT returns early.
    Locked()
    {
        section()->mutex_lock();
    }
    ~Locked()
    {
        section()->unlock();
    }
};

class CacheStoreTest : public ::testing::Test
{
  protected:
    // The cache log is redirected into the fresh directory so that tests can search it, and
    // forget_all empties the index left behind by any earlier test on the shared section.
    void SetUp() override
    {
        ASSERT_TRUE(dir.make());
        logs.save(dir.file("cache.log"));
        settings.logs.level = -1;
        cache = section();
        forget_all();
    }

    // Index first, then the stores: configure({}) removes every store only after no object points
    // at one. The deletion queue is cleared so no later test deletes this test's paths, and tmpfs
    // mounts are released before the directory goes.
    void TearDown() override
    {
        forget_all();
        configure({});
        pthread_mutex_lock(&cache->unlink_mutex);
        cache->unlink_list.clear();
        pthread_mutex_unlock(&cache->unlink_mutex);
        for (const std::string &mount_point : mounts)
            umount(mount_point.c_str());
        logs.restore();
    }

    /* Replaces the stores and settings and runs the section's update. */
    void configure(const std::vector<StoreSetup> &setups, const Settings &settings = Settings())
    {
        // The whole rewrite runs under the section's write lock, which is only released after
        // update() has applied the new fields and subsections.
        cache->write_lock();
        cache->fields[0].number = 1;
        cache->fields[2].unsigned_number = settings.memory_size;
        cache->fields[3].unsigned_number = settings.memory_extra;
        cache->fields[9].number = settings.policy;
        cache->fields[10].number = settings.journal_entries;
        cache->fields[11].number = settings.clean_interval;
        Subsection &stores = cache->subsections[0];
        stores.items.clear();
        for (const StoreSetup &setup : setups) {
            // An empty name gives a store without a path; mkdir's failure on an existing directory
            // is ignored because reconfiguring reuses it.
            std::string path = setup.dir[0] != '\0' ? dir.file(setup.dir) : "";
            if (!path.empty())
                mkdir(path.c_str(), 0755);
            // Each item is built with its parent subsection, then its field vector is filled in
            // place at the back of the list.
            stores.items.emplace_back(stores);
            FieldVector &f = stores.items.back().fields;
            f[0].number = setup.enabled;
            f[2].list.clear();
            f[2].list.parse(setup.profiles, ',');
            f[3].text = path;
            f[4].long_number = setup.limit;
            f[5].unsigned_number = setup.free_amount;
            f[6].number = setup.md5;
        }
        /* A rule for one profile first: objects without a rule of their own
         * take the first rule without profiles. */
        Subsection &refresh = cache->subsections[1];
        refresh.items.clear();
        // Four ages per rule: rule 0 (profile "special") gets 1–4 and rule 1 (no profiles) gets
        // 11–44. A journal record too short to carry its own ages takes 33, the third age of rule
        // 1, as its default age.
        const unsigned ages[2][4] = {{1, 2, 3, 4}, {11, 22, 33, 44}};
        for (int i = 0; i < 2; i++) {
            refresh.items.emplace_back(refresh);
            FieldVector &f = refresh.items.back().fields;
            f[0].number = 1;
            f[3].list.clear();
            f[3].list.parse(i == 0 ? "special" : "", ',');
            f[4].number = 1;
            for (int k = 0; k < 4; k++)
                f[5 + k].unsigned_number = ages[i][k];
        }
        // clean_mark is reset after update() so the first clean() of a test runs at once instead
        // of waiting out the interval, and clean_warned is cleared so the next warning is logged
        // again.
        cache->update();
        cache->clean_mark = 0;
        cache->clean_warned = false;
        cache->unlock();
    }

    // Stores are counted in configured order; std::advance walks the container from its start, so
    // index i is the i-th store given to configure.
    Store &store(size_t i)
    {
        auto it = cache->stores.begin();
        std::advance(it, i);
        return *it;
    }

    /* A new object being written, as the exchange opens one: header block
     * first (with a Content-Length when <length> >= 0). Mutex held. */
    CACHEMAP *object_open(const char *key, Store *st, long length, bool is_head_kept = true)
    {
        // The record is filled in by hand: no descriptor yet, digest "0" as none, users 1 so
        // cleaning leaves it alone while it is written, and CACHE_WRITING set. It enters the hash
        // before its header is appended.
        CACHEMAP *object = static_cast<CACHEMAP *>(xmalloc(sizeof(CACHEMAP)));
        object->fd = -1;
        object->key = xstrdup(key);
        strcpy(object->digest, "0");
        object->users = 1;
        object->flags = CACHE_WRITING;
        object->stored = object->accessed = time(nullptr);
        object->store = st;
        cache->hash_add(object);
        std::string head = "HTTP/1.1 200 OK\r\n";
        // With a Content-Length the cache can reserve the object's final size at once; without one
        // it grows the mapping in steps.
        if (length >= 0)
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        head += "\r\n";
        int result = 0;
        object->response = http_header_parse_response(head.data(), head.size(), &result);
        int added = cache->add_unlocked(object, head.data(), head.size());
        // The full-disk tests pass false, because there the header append itself is expected to
        // fail and mark the object invalid.
        if (is_head_kept) {
            EXPECT_EQ(0, added) << key;
        }
        object->header_length = head.size();
        return object;
    }

    /* The end of a complete object, as closing does it. Mutex held. */
    void object_complete(CACHEMAP *object)
    {
        // resize(object, 0) shrinks the mapping to the bytes written (mapped equals size
        // afterwards) and lets the descriptor go. After the writing flags are cleared and the
        // digest is recomputed, touch_unlocked journals the complete state, and users drops back
        // to the count before object_open.
        ASSERT_EQ(0, cache->resize(object, 0));
        object->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
        cache->md5_again(object);
        cache->touch_unlocked(object, true);
        object->users--;
    }

    /* A whole object of <body>, appended in pieces of <piece> bytes. */
    CACHEMAP *object_write(const char *key, Store *st, const std::string &body,
                           size_t piece = 4096)
    {
        // The mutex is held for the whole write, so no other thread sees the object half appended.
        Locked hold;
        CACHEMAP *object = object_open(key, st, static_cast<long>(body.size()));
        for (size_t at = 0; at < body.size(); at += piece) {
            size_t n = std::min(piece, body.size() - at);
            EXPECT_EQ(0, cache->add_unlocked(object, body.data() + at, static_cast<unsigned>(n)));
        }
        object_complete(object);
        return object;
    }

    // filename builds the store directory, a two-character bucket directory and a 32-character
    // name; for an object without a store it yields "".
    std::string object_path(CACHEMAP *object)
    {
        char path[PATH_MAX];
        cache->filename(object, path, sizeof path);
        return path;
    }

    std::string object_bytes(CACHEMAP *object)
    {
        // data is null for an object restored from a journal until map_object maps it.
        return object->data != nullptr ? std::string(object->data, object->size) : "";
    }

    /* Drops every object from the index as a restart would: files and
     * journals stay on disk. */
    void forget_all()
    {
        // Each bucket is emptied by freeing its head until the head is null, so the loop relies on
        // object_free unlinking the object. users is zeroed so the object can be freed, and the
        // store counters are zeroed so a later journal_read counts from nothing.
        Locked hold;
        for (unsigned b = 0; b < CACHE_INDEX_BUCKETS; b++) {
            while (cache->buckets[b] != nullptr) {
                CACHEMAP *object = cache->buckets[b];
                object->users = 0;
                if (object->data != nullptr)
                    cache->mem_delete(object);
                // CACHE_DISK is cleared before object_free so the object is freed as memory-only,
                // and its file stays where journal_read can find it.
                object->flags &= ~CACHE_DISK;
                if (object->store != nullptr) {
                    object->store->entries = 0;
                    object->store->used = 0;
                }
                cache->object_free(object);
            }
        }
        // Closing the journals and zeroing the memory totals completes the picture of a freshly
        // started process.
        cache->journals_close();
        cache->mem_entries = 0;
        cache->mem_bytes = 0;
    }

    bool queued(const std::string &path)
    {
        // The deletion queue has its own mutex, apart from the cache's, because the deletion
        // thread works on it without the cache mutex.
        pthread_mutex_lock(&cache->unlink_mutex);
        bool found = false;
        for (const std::string &name : cache->unlink_list)
            found = found || name == path;
        pthread_mutex_unlock(&cache->unlink_mutex);
        return found;
    }

    std::string log_text()
    {
        return read_file(dir.file("cache.log"));
    }

    /* A small tmpfs at <name> inside the test directory; false when this
     * process may not mount (not root, no capability). */
    bool mount_small(const char *name, const char *size)
    {
        // Mounting needs privileges; a failure returns false so the caller can skip the test, and
        // each mount point that succeeded is recorded for TearDown to unmount.
        std::string path = dir.file(name);
        mkdir(path.c_str(), 0755);
        std::string options = std::string("size=") + size;
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return false;
        mounts.push_back(path);
        return true;
    }

    test_util::TempDir dir;
    test_util::LogSettings logs;
    CacheSection *cache = nullptr;
    std::vector<std::string> mounts;
};

/*---------------------------------------------------------- file names ---*/

TEST_F(CacheStoreTest, FileNameIsBucketDirectoryAndDigestOfKey)
{
    // One store named "s"; each key's expected path is the store directory followed by a bucket
    // directory and a file name, including a key with non-ASCII bytes.
    configure({store_setup("s")});
    struct {
        const char *key;
        const char *relative; /* from the store's directory */
    } cases[] = {
        {"http://example.com/", "/93/a6bf1757fff057f266b697df9cf176fd"},
        {"http://a/", "/28/d2e30d023bacb13655cf2f69855ddd49"},
        {"http://host:8080/x.gif", "/92/c1ddd8897d24fa7fa8ea96b487e51346"},
        {"http://h/\xc3\xa9", "/54/8e4f8e6437ddf934e1c0d3611f370eae"},
    };
    // A zeroed stack CACHEMAP is enough, since filename reads only the key and the store; with the
    // store cleared the same key gives "".
    for (const auto &c : cases) {
        CACHEMAP object = {};
        object.key = const_cast<char *>(c.key);
        object.store = &store(0);
        char path[PATH_MAX];
        cache->filename(&object, path, sizeof path);
        EXPECT_EQ(dir.file("s") + c.relative, path) << c.key;
        object.store = nullptr;
        cache->filename(&object, path, sizeof path);
        EXPECT_STREQ("", path) << "memory-only " << c.key;
    }
}

/*----------------------------------------------------- store selection ---*/

TEST_F(CacheStoreTest, SelectStoreFollowsPolicyProfilesAndLimits)
{
    // One row per case: the policy, each store's used bytes, limit, profiles and enabled flag, the
    // request's profiles, and the index of the store expected (-1 for none).
    struct Row {
        const char *name;
        int policy;
        uint64_t used[2];
        uint64_t limit[2];
        const char *profiles[2];
        bool enabled[2];
        const char *request_profile; /* "" none */
        int expected;                /* index, -1 none */
    };
    // Worked cases: with 5 GB of 10 used against 20 GB of 100, policy 0 takes store 0 (fewer
    // bytes) while policy 1 takes store 1 (20% against 50%). With 1 of 10 and 2 of 20 both stores
    // sit at 10%, so the earlier one wins.
    const Row rows[] = {
        {"fewest bytes", 0, {6 * GB, 1 * GB}, {10 * GB, 10 * GB}, {"", ""}, {true, true}, "", 1},
        {"fewest bytes again", 0, {5 * GB, 6 * GB}, {10 * GB, 10 * GB}, {"", ""}, {true, true}, "", 0},
        {"tie to the earlier", 0, {3 * GB, 3 * GB}, {10 * GB, 10 * GB}, {"", ""}, {true, true}, "", 0},
        {"bytes beat percent", 0, {5 * GB, 20 * GB}, {10 * GB, 100 * GB}, {"", ""}, {true, true}, "", 0},
        {"lowest percent", 1, {5 * GB, 20 * GB}, {10 * GB, 100 * GB}, {"", ""}, {true, true}, "", 1},
        {"percent tie", 1, {1 * GB, 2 * GB}, {10 * GB, 20 * GB}, {"", ""}, {true, true}, "", 0},
        {"profile not present", 0, {0, 6 * GB}, {10 * GB, 10 * GB}, {"staff", ""}, {true, true}, "", 1},
        {"profile present", 0, {0, 6 * GB}, {10 * GB, 10 * GB}, {"staff", ""}, {true, true}, "staff", 0},
        {"disabled store", 0, {0, 6 * GB}, {10 * GB, 10 * GB}, {"", ""}, {false, true}, "", 1},
        {"zero limit", 0, {0, 6 * GB}, {0, 10 * GB}, {"", ""}, {true, true}, "", 1},
        {"unknown policy", 2, {0, 6 * GB}, {10 * GB, 10 * GB}, {"", ""}, {true, true}, "", -1},
        {"no store matches", 0, {0, 0}, {10 * GB, 10 * GB}, {"a", "b"}, {true, true}, "c", -1},
    };
    // Every row reconfigures from scratch so one row's stores and used counts never carry into the
    // next.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Settings settings;
        settings.policy = row.policy;
        std::vector<StoreSetup> setups;
        const char *names[2] = {"a", "b"};
        for (int i = 0; i < 2; i++) {
            StoreSetup setup = store_setup(names[i], row.limit[i]);
            setup.profiles = row.profiles[i];
            setup.enabled = row.enabled[i];
            setups.push_back(setup);
        }
        configure(setups, settings);
        // The mutex is taken only after configure returns, since configure takes the section's
        // write lock on its own.
        Locked hold;
        // used is set by hand to stage the comparison without writing any objects.
        for (int i = 0; i < 2; i++)
            store(i).used = row.used[i];
        StringList present;
        present.parse(row.request_profile, ',');
        CACHEMAP object = {};
        CONNECTION_T *conn = nullptr;
        // A connection is made only when the row names profiles; a null connection stands for a
        // request without any.
        if (!present.empty()) {
            conn = connection_new();
            conn->profiles = present;
        }
        // select_store both returns the chosen store and records it in object.store, so the test
        // checks both.
        Store *chosen = cache->select_store(conn, &object);
        connection_free(conn);
        Store *expected = row.expected < 0 ? nullptr : &store(row.expected);
        EXPECT_EQ(expected, chosen);
        EXPECT_EQ(expected, object.store);
    }
}

// Full means strictly over the limit: 101 bytes against a limit of 100 marks store 0, while
// exactly 100 leaves store 1 unmarked.
TEST_F(CacheStoreTest, SelectStoreMarksStoresOverTheirLimitFull)
{
    configure({store_setup("a", 100), store_setup("b", 100)});
    Locked hold;
    store(0).used = 101;
    store(1).used = 100;
    CACHEMAP object = {};
    cache->select_store(nullptr, &object);
    EXPECT_TRUE(store(0).full);
    EXPECT_FALSE(store(1).full);
}

/*------------------------------------------------------- appending ---*/

TEST_F(CacheStoreTest, MemoryObjectGrowsInStepsAndShrinksToItsSize)
{
    // No stores: the object can only live in memory, and the 70000-byte body is appended in 70
    // pieces of 1000 bytes.
    configure({});
    std::string body;
    for (int i = 0; i < 7000; i++)
        body += "0123456789";
    Locked hold;
    // The map counters are global, so only their change during this test is compared.
    const uint64_t created = performance_log.get_cache_mmaps_created();
    const uint64_t deleted = performance_log.get_cache_mmaps_deleted();
    // Length -1 writes no Content-Length, so the first mapping is one CACHE_MAP_STEP and growth
    // happens in steps.
    CACHEMAP *object = object_open("http://mem/unknown", nullptr, -1);
    size_t head = object->size;
    EXPECT_EQ(CACHE_MAP_STEP, object->mapped);
    EXPECT_NE(0u, object->flags & CACHE_MEM);
    EXPECT_EQ(0u, object->flags & CACHE_DISK);
    for (size_t at = 0; at < body.size(); at += 1000)
        ASSERT_EQ(0, cache->add_unlocked(object, body.data() + at, 1000));
    // Header plus 70000 bytes exceeds one step but fits in two, so exactly one growth happened.
    EXPECT_EQ(2 * CACHE_MAP_STEP, object->mapped);
    EXPECT_EQ(head + body.size(), object->size);
    // The memory total counts the whole object, header included, and this is the only object in
    // memory.
    EXPECT_EQ(object->size, cache->mem_bytes);
    EXPECT_EQ(1u, cache->mem_entries);
    ASSERT_EQ(0, cache->resize(object, 0));
    EXPECT_EQ(object->size, object->mapped);
    EXPECT_EQ(body, object_bytes(object).substr(head));
    EXPECT_NE(std::string::npos, log_text().find("caching only in memory"));
    EXPECT_EQ(created + 1, performance_log.get_cache_mmaps_created()) << "growing is no new map";
    cache->mem_delete(object);
    EXPECT_EQ(deleted + 1, performance_log.get_cache_mmaps_deleted());
    EXPECT_EQ(0u, cache->mem_bytes);
    EXPECT_EQ(0u, cache->mem_entries);
}

// A 300000-byte body with a known length: the first mapping already has header plus body, and the
// data pointer is checked to stay the same across all ten 30000-byte appends, which means no
// remapping happened.
TEST_F(CacheStoreTest, ObjectOfKnownLengthIsMappedOnceAtItsFinalSize)
{
    configure({store_setup("s")});
    const std::string body(300000, 'x');
    Locked hold;
    CACHEMAP *object = object_open("http://disk/known", &store(0), static_cast<long>(body.size()));
    const size_t whole = object->header_length + body.size();
    EXPECT_EQ(whole, object->mapped);
    const char *first = object->data;
    for (size_t at = 0; at < body.size(); at += 30000)
        ASSERT_EQ(0, cache->add_unlocked(object, body.data() + at, 30000));
    EXPECT_EQ(first, object->data);
    EXPECT_EQ(whole, object->mapped);
    EXPECT_EQ(whole, object->size);
}

// Appending in 5-byte pieces splits the 19-byte body into four appends, including a short last
// one.
TEST_F(CacheStoreTest, DiskObjectFileHoldsTheBytesAndTheStoreCountsThem)
{
    configure({store_setup("s")});
    const std::string body = "hello, cached world";
    CACHEMAP *object = object_write("http://disk/a", &store(0), body, 5);
    Locked hold;
    std::string path = object_path(object);
    EXPECT_EQ(object_bytes(object), read_file(path));
    EXPECT_EQ(object->header_length + body.size(), object->size);
    EXPECT_EQ(CACHE_DISK | CACHE_MEM, object->flags);
    // The existing message refers to object_complete's resize(object, 0).
    EXPECT_EQ(-1, object->fd) << "the descriptor goes with the final shrink";
    EXPECT_EQ(1u, store(0).entries);
    EXPECT_EQ(object->size, store(0).used);
    // The file's modification time is set to the object's stored time.
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(object->stored, st.st_mtime);
    // The bucket directory is the path up to the last '/', and it is created with mode 0755.
    EXPECT_EQ(0755u, [&] {
        struct stat d;
        stat(path.substr(0, path.rfind('/')).c_str(), &d);
        return d.st_mode & 0777;
    }());
    /* The journal says it was being written, then that it is complete. */
    std::string journal = read_file(dir.file("s/journal"));
    // Records start with a newline and are tab-separated flags, key and size: the writing record
    // has size 0, the complete one has the final size, and the complete one comes later in the
    // journal.
    std::string writing = "\n" + std::to_string(CACHE_WRITING | CACHE_DISK) +
                          "\thttp://disk/a\t0\t";
    std::string complete = "\n" + std::to_string(CACHE_DISK | CACHE_MEM) + "\thttp://disk/a\t" +
                           std::to_string(object->size) + "\t";
    size_t at_writing = journal.find(writing);
    size_t at_complete = journal.find(complete);
    EXPECT_NE(std::string::npos, at_writing) << journal;
    EXPECT_NE(std::string::npos, at_complete) << journal;
    EXPECT_LT(at_writing, at_complete);
}

// A 2000-byte body against a 1000-byte limit: the append itself marks the store full, before any
// cleaning.
TEST_F(CacheStoreTest, StoreOverItsLimitAfterAnAppendIsMarkedFull)
{
    configure({store_setup("s", 1000)});
    object_write("http://disk/big", &store(0), std::string(2000, 'b'));
    Locked hold;
    EXPECT_TRUE(store(0).full);
}

// The journal made by configure is removed first so the store directory is empty and rmdir
// succeeds.
TEST_F(CacheStoreTest, UnwritableStoreDirectoryKeepsTheObjectInMemory)
{
    configure({store_setup("s")});
    /* A file where the store's directory should be: no bucket directory
     * and no file can be made in it (ENOTDIR). */
    unlink(dir.file("s/journal").c_str());
    ASSERT_EQ(0, rmdir(dir.file("s").c_str()));
    write_file(dir.file("s"), "not a directory");
    CACHEMAP *object = object_write("http://nowhere/x", &store(0), "body");
    Locked hold;
    // A failed directory setup drops the store from the object, leaves it with CACHE_MEM alone and
    // adds nothing to the store's counts.
    EXPECT_EQ(nullptr, object->store);
    EXPECT_EQ(CACHE_MEM, object->flags);
    EXPECT_EQ(0u, store(0).entries);
    EXPECT_NE(std::string::npos, log_text().find("failed to create cache directory structure"));
}

/*---------------------------------------------------------- full disk ---*/

TEST_F(CacheStoreTest, FullDiskGivesUpTheObjectWithoutTouchingTheProcess)
{
    // Two 256 KiB tmpfs stores, one per case, so the first case's failure cannot fill the disk for
    // the second.
    if (!mount_small("tiny0", "256k") || !mount_small("tiny1", "256k"))
        GTEST_SKIP() << "cannot mount a tmpfs here";
    configure({store_setup("tiny0", GB), store_setup("tiny1", GB)});
    struct {
        const char *key;
        long length; /* -1: unknown, grown in steps */
        size_t body;
    } cases[] = {
        /* The whole length is reserved at once: the header block fails. */
        {"http://full/known", 1 << 20, 1 << 20},
        /* Grown step by step until the disk is full. */
        {"http://full/unknown", -1, 1 << 20},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        Locked hold;
        Store &st = store(i++);
        CACHEMAP *object = object_open(c.key, &st, c.length, false);
        std::string piece(8192, 'z');
        // An object already invalid after object_open starts at -1, so the loop appends nothing
        // and appended stays 0.
        int result = (object->flags & CACHE_INVALID) != 0 ? -1 : 0;
        size_t appended = 0;
        while (result == 0 && appended < c.body) {
            result = cache->add_unlocked(object, piece.data(), piece.size());
            if (result == 0)
                appended += piece.size();
        }
        EXPECT_EQ(-1, result);
        EXPECT_LT(appended, c.body);
        if (c.length < 0) {
            EXPECT_GT(appended, 0u);
        }
        // A failed reservation marks the store full, sets CACHE_INVALID, clears CACHE_WRITING and
        // refuses later appends.
        EXPECT_TRUE(st.full);
        EXPECT_NE(0u, object->flags & CACHE_INVALID);
        EXPECT_EQ(0u, object->flags & CACHE_WRITING);
        EXPECT_EQ(-1, cache->add_unlocked(object, "x", 1)) << "a given-up object takes nothing";
        /* What was appended before is intact. */
        std::string bytes = object_bytes(object);
        // The last appended bytes of the mapping are all 'z', so the failure did not touch data
        // already written.
        EXPECT_EQ(std::string(appended, 'z'), bytes.substr(bytes.size() - appended));
        // users is zeroed first so invalidate_unlocked can release the object inside this scope.
        object->users = 0;
        cache->invalidate_unlocked(object);
    }
    EXPECT_NE(std::string::npos, log_text().find("[system: posix_fallocate:28:"));
}

/* Fills the file system under <path> with a file <path>/filler until it
 * has no room left. */
static void
fill_up(const std::string &path)
{
    // Writes 4096-byte blocks until write stops returning a positive count; errno is saved before
    // close so close cannot replace it.
    int fd = open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    int err = errno;
    close(fd);
    EXPECT_EQ(ENOSPC, err);
}

static size_t
count_of(const std::string &text, const std::string &needle)
{
    // Searching from at + 1 also counts overlapping matches; an empty text gives 0.
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

TEST_F(CacheStoreTest, FullDiskIsReportedOnceUntilItHasRoomAgain)
{
    if (!mount_small("tiny2", "256k"))
        GTEST_SKIP() << "cannot mount a tmpfs here";
    configure({store_setup("tiny2", GB)});
    // The log is never truncated here, so each phase's expected counts are totals since the test
    // began.
    std::string mount_point = dir.file("tiny2");
    const char *const full = "the disk is full, no object is kept there";
    const char *const room = "the disk has room again";
    struct Phase {
        const char *what;
        bool is_filled; /* the filler takes every free block first */
        int n_objects;
        size_t want_full; /* reports so far */
        size_t want_room;
    } phases[] = {
        {"a disk that stays full is reported once", true, 4, 1, 0},
        {"room again is reported once", false, 2, 1, 1},
        {"a second outage is reported again", true, 2, 2, 1},
    };
    int n = 0;
    for (const Phase &p : phases) {
        SCOPED_TRACE(p.what);
        // The filler from the last phase is removed first, so a phase without filling has the
        // whole tmpfs free.
        unlink((mount_point + "/filler").c_str());
        if (p.is_filled)
            fill_up(mount_point);
        for (int i = 0; i < p.n_objects; i++) {
            Locked hold;
            // n runs across phases, so every object has a key of its own and none replaces an
            // earlier one.
            std::string key = "http://full/" + std::to_string(n++);
            // A 16384-byte Content-Length is reserved at open, so whether it fits decides at once
            // if the object is kept.
            CACHEMAP *object = object_open(key.c_str(), &store(0), 16384, false);
            bool is_kept = (object->flags & CACHE_INVALID) == 0;
            EXPECT_EQ(!p.is_filled, is_kept) << key;
            object->users = 0;
            cache->invalidate_unlocked(object);
        }
        std::string text = log_text();
        EXPECT_EQ(p.want_full, count_of(text, full)) << text;
        /* One line names the failed call, whichever met the full disk first. */
        EXPECT_EQ(p.want_full, count_of(text, "No space left on device")) << text;
        EXPECT_EQ(p.want_room, count_of(text, room)) << text;
    }
}

/*---------------------------------------------------------- journals ---*/

TEST_F(CacheStoreTest, JournalRewrittenAndReadBackRestoresEveryObject)
{
    // Three objects of 100, 200 and 300 bytes, filled with 'a', 'b' and 'c'.
    configure({store_setup("s")});
    struct Written {
        std::string key, bytes;
        size_t size;
        time_t stored;
        unsigned min_age, lm_factor;
    };
    std::vector<Written> written;
    for (int i = 0; i < 3; i++) {
        std::string key = "http://journal/" + std::to_string(i);
        CACHEMAP *object = object_write(key.c_str(), &store(0), std::string(100 * (i + 1), 'a' + i));
        // min_age and lm_factor change only in memory after the write; only the rewrite below can
        // carry them to disk.
        object->min_age = 100 + i;
        object->lm_factor = 200 + i;
        written.push_back({key, object_bytes(object), object->size, object->stored, object->min_age,
                           object->lm_factor});
    }
    {
        Locked hold;
        // Zeroing journal_written puts the last rewrite far in the past, so journal_write rewrites
        // now instead of waiting out the minimum interval.
        store(0).journal_written = 0;
        ASSERT_EQ(0, cache->journal_write(&store(0)));
    }
    std::string journal = read_file(dir.file("s/journal"));
    // A rewritten journal starts without the leading newline that appended records carry, ends
    // with one, and leaves no journal.new after its rename.
    EXPECT_EQ('\n', journal.back());
    EXPECT_NE('\n', journal.front()) << "a rewritten journal has one line per object";
    EXPECT_FALSE(test_util::file_exists(dir.file("s/journal.new")));

    forget_all();
    Locked hold;
    // Restored objects carry CACHE_DISK alone, with the journaled size, times and ages, and stay
    // unmapped until map_object.
    ASSERT_EQ(0, cache->journal_read(&store(0)));
    uint64_t used = 0;
    for (const Written &w : written) {
        SCOPED_TRACE(w.key);
        CACHEMAP *object = cache->hash_find(w.key.c_str());
        ASSERT_NE(nullptr, object);
        EXPECT_EQ(CACHE_DISK, object->flags);
        EXPECT_EQ(w.size, object->size);
        EXPECT_EQ(w.stored, object->stored);
        EXPECT_EQ(&store(0), object->store);
        EXPECT_EQ(w.min_age, object->min_age);
        EXPECT_EQ(w.lm_factor, object->lm_factor);
        EXPECT_EQ(nullptr, object->data) << "the data is mapped at first use";
        ASSERT_EQ(0, cache->map_object(object));
        EXPECT_EQ(w.bytes, object_bytes(object));
        used += w.size;
    }
    EXPECT_EQ(3u, store(0).entries);
    EXPECT_EQ(used, store(0).used);
}

TEST_F(CacheStoreTest, JournalLinesDecideWhatIsRestored)
{
    // Line fields: flags, key, size, stored time, access time, four numbers, then the digest. In
    // the complete record the eighth field, 7, becomes the default age.
    const std::string digest = "0123456789abcdef0123456789abcdef";
    struct Row {
        const char *name;
        std::vector<std::string> lines; /* all for the key "http://k/" */
        bool present;
        unsigned default_age; /* of the restored object */
        const char *digest;
        bool file_queued; /* the dropped object's file waits for deletion */
    };
    const std::string disk = std::to_string(CACHE_DISK);
    // Records cut short are rejected: four fields, a size of "1x", a digest of four characters, or
    // an empty key. Writing, invalid and discardable records drop the object and queue its file;
    // flags 0 drop it without queueing. For any key the last record wins.
    const Row rows[] = {
        {"complete record", {disk + "\thttp://k/\t10\t100\t200\t5\t6\t7\t8\t" + digest}, true, 7,
         digest.c_str(), false},
        {"no digest field", {disk + "\thttp://k/\t10\t100\t200\t5\t6\t7\t8"}, true, 7, "0", false},
        {"old five fields", {disk + "\thttp://k/\t10\t100\t200"}, true, 33, "0", false},
        {"old seven fields", {disk + "\thttp://k/\t10\t100\t200\t5\t6"}, true, 33, "0", false},
        {"four fields", {disk + "\thttp://k/\t10\t100"}, false, 0, "", false},
        {"size cut short", {disk + "\thttp://k/\t1x"}, false, 0, "", false},
        {"digest cut short", {disk + "\thttp://k/\t10\t100\t200\t5\t6\t7\t8\t0123"}, false, 0, "",
         false},
        {"empty key", {disk + "\t\t10\t100\t200\t5\t6\t7\t8\t0"}, false, 0, "", false},
        {"being written", {std::to_string(CACHE_WRITING | CACHE_DISK) + "\thttp://k/\t10\t1\t1"},
         false, 0, "", true},
        {"invalid", {std::to_string(CACHE_INVALID | CACHE_DISK) + "\thttp://k/\t10\t1\t1"}, false,
         0, "", true},
        {"discardable", {std::to_string(CACHE_DISCARD | CACHE_DISK) + "\thttp://k/\t10\t1\t1"},
         false, 0, "", true},
        {"never on disk", {"0\thttp://k/\t10\t1\t1"}, false, 0, "", false},
        {"later record supersedes",
         {disk + "\thttp://k/\t10\t100\t200", std::to_string(CACHE_WRITING | CACHE_DISK) +
                                                  "\thttp://k/\t0\t300\t300"},
         false, 0, "", true},
        {"completed after writing",
         {std::to_string(CACHE_WRITING | CACHE_DISK) + "\thttp://k/\t0\t100\t100",
          disk + "\thttp://k/\t10\t100\t200\t5\t6\t7\t8\t0"},
         true, 7, "0", false},
        {"transient flags go",
         {std::to_string(CACHE_DISK | CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED |
                         CACHE_VIOLATION | CACHE_MEM | CACHE_BUFFERWAIT) +
          "\thttp://k/\t10\t100\t200\t5\t6\t7\t8\t0"},
         true, 7, "0", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a reconfigured store and an empty index, so each journal read sees
        // only this row's lines.
        configure({store_setup("s")});
        forget_all();
        std::string text;
        for (const std::string &line : row.lines)
            text += "\n" + line;
        write_file(dir.file("s/journal"), text);
        Locked hold;
        // The queue is emptied just before the read, so queued() below reflects only what this
        // read added.
        pthread_mutex_lock(&cache->unlink_mutex);
        cache->unlink_list.clear();
        pthread_mutex_unlock(&cache->unlink_mutex);
        ASSERT_EQ(0, cache->journal_read(&store(0)));
        CACHEMAP *object = cache->hash_find("http://k/");
        // A dropped object is not in the index, so its path is computed from a stack record with
        // the same key and store.
        CACHEMAP probe = {};
        probe.key = const_cast<char *>("http://k/");
        probe.store = &store(0);
        EXPECT_EQ(row.file_queued, queued(object_path(&probe)));
        if (!row.present) {
            EXPECT_EQ(nullptr, object);
            EXPECT_EQ(0u, store(0).entries);
            continue;
        }
        ASSERT_NE(nullptr, object);
        EXPECT_EQ(CACHE_DISK, object->flags);
        EXPECT_EQ(10u, object->size);
        EXPECT_EQ(100, object->stored);
        EXPECT_EQ(200, object->accessed);
        EXPECT_EQ(row.default_age, object->default_age);
        EXPECT_STREQ(row.digest, object->digest);
        EXPECT_EQ(1u, store(0).entries);
        EXPECT_EQ(10u, store(0).used);
    }
}

TEST_F(CacheStoreTest, JournalMissingFallsBackToTheNewOneOrLosesTheStore)
{
    // Without a journal the read fails, logs the loss, and restores nothing.
    configure({store_setup("s")});
    forget_all();
    unlink(dir.file("s/journal").c_str());
    Locked hold;
    EXPECT_EQ(-1, cache->journal_read(&store(0)));
    EXPECT_NE(std::string::npos,
              log_text().find("journal missing, all cached objects have been lost"));
    /* A crash between writing the new journal and renaming it. */
    write_file(dir.file("s/journal.new"),
               std::to_string(CACHE_DISK) + "\thttp://k/\t10\t100\t200\t5\t6\t7\t8\t0\n");
    EXPECT_EQ(0, cache->journal_read(&store(0)));
    EXPECT_NE(nullptr, cache->hash_find("http://k/"));
}

TEST_F(CacheStoreTest, JournalIsRewrittenAfterTheConfiguredNumberOfRecords)
{
    // A rewrite is due after four appended records.
    Settings settings;
    settings.journal_entries = 4;
    configure({store_setup("s")}, settings);
    {
        Locked hold;
        // journal_written is set back one second beyond CACHE_JOURNAL_REWRITE_MIN so the first due
        // rewrite may run.
        store(0).journal_written = time(nullptr) - CACHE_JOURNAL_REWRITE_MIN - 1;
    }
    // Each object_write appends a writing record and a complete record, so the second object's
    // complete record is the fourth, which triggers the rewrite and resets the count to 0.
    object_write("http://r/1", &store(0), "one"); /* two records */
    std::string before = read_file(dir.file("s/journal"));
    EXPECT_EQ('\n', before.front()) << "records are appended";
    object_write("http://r/2", &store(0), "two"); /* the fourth record rewrites */
    Locked hold;
    EXPECT_EQ(0u, store(0).journal_records);
    std::string after = read_file(dir.file("s/journal"));
    EXPECT_NE('\n', after.front());
    EXPECT_NE(std::string::npos, after.find("\thttp://r/1\t"));
    EXPECT_NE(std::string::npos, after.find("\thttp://r/2\t"));
    /* Within 30 seconds of that rewrite, the next ones wait. */
    store(0).journal_records = 100;
    EXPECT_EQ(0, cache->journal_write(&store(0)));
    EXPECT_EQ(100u, store(0).journal_records);
}

/* Every hit touches its object, and every touch would append a record: one
 * that the journal already ends with for the object is not appended again,
 * so a busy object costs a record a second. A changed state always is, and
 * the journal read back gives the last one. */
TEST_F(CacheStoreTest, UnchangedRecordsAreNotAppendedAgain)
{
    configure({store_setup("s")});
    const char *key = "http://busy/1";
    CACHEMAP *object = object_write(key, &store(0), "busy");
    // Counts the records naming the key, found by its tab-delimited form.
    auto records = [this] {
        std::string journal = read_file(dir.file("s/journal"));
        size_t n = 0;
        for (size_t at = journal.find("\thttp://busy/1\t"); at != std::string::npos;
             at = journal.find("\thttp://busy/1\t", at + 1))
            n++;
        return n;
    };
    size_t before = records();
    ASSERT_GE(before, 1u);
    time_t first = time(nullptr);
    for (int i = 0; i < 50; i++)
        cache->touch(object, false);
    time_t last = time(nullptr);
    /* A touch in a new second changes the access time, and so the record. */
    EXPECT_LE(records(), before + 1 + static_cast<size_t>(last - first));

    {
        Locked hold;
        // min_age changes under the mutex, so the next touch finds a record different from the
        // journal's last one.
        object->min_age = 4321;
    }
    size_t unchanged = records();
    cache->touch(object, false);
    EXPECT_EQ(records(), unchanged + 1) << "a changed state went unrecorded";

    // Reading the journal back shows that the last record appended, with min_age 4321, is the one
    // restored.
    forget_all();
    Locked hold;
    ASSERT_EQ(0, cache->journal_read(&store(0)));
    CACHEMAP *restored = cache->hash_find(key);
    ASSERT_NE(nullptr, restored);
    EXPECT_EQ(4321u, restored->min_age);
}

/*-------------------------------------------- files the journal disowns ---*/

TEST_F(CacheStoreTest, FileThatIsNotWhatTheJournalSaysIsNeverServed)
{
    // Damage applied to the object's file between writing and reading the journal back.
    enum Damage { NONE, SHORTER, EMPTY, MISSING, CHANGED, NO_HEADER_END };
    struct Row {
        const char *name;
        bool md5;
        Damage damage;
        bool is_time_kept; /* the damaged file is dated back to the stored time */
        bool maps;
        const char *logged;
    };
    // Rewriting the file gives it a new modification time, so a change in size or time fails
    // against the journal. A same-size change dated back is caught by the digest when there is
    // one, and by the missing blank line when the file holds no header end.
    const Row rows[] = {
        {"intact", false, NONE, false, true, ""},
        {"intact, digest verified", true, NONE, false, true, ""},
        {"cut short by a crash", false, SHORTER, false, false,
         "file meta information didn't match journaled data"},
        {"empty file", false, EMPTY, false, false,
         "file meta information didn't match journaled data"},
        {"missing file", false, MISSING, false, false, "failed to open cache file: "},
        {"changed at the same size", false, CHANGED, false, false,
         "file meta information didn't match journaled data"},
        {"changed at the same size and dated back, digest verified", true, CHANGED, true, false,
         "md5_check: mismatch, expected: ["},
        {"no end of the header block", false, NO_HEADER_END, true, false,
         "corrupt object: http://crash/x"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row reconfigures with its own digest setting, and forget_all drops the index that
        // the previous row's read left behind.
        configure({store_setup("s", GB, 0, row.md5)});
        forget_all(); /* what the last row left in the journal */
        CACHEMAP *object = object_write("http://crash/x", &store(0), std::string(5000, 'c'));
        std::string path = object_path(object);
        std::string bytes = object_bytes(object);
        time_t stored = object->stored;
        if (row.md5)
            EXPECT_EQ(CACHE_DIGEST_LENGTH, strlen(object->digest));
        else
            EXPECT_STREQ("0", object->digest);
        // Dropping the index leaves the file and journal in place, so the damage is applied as if
        // between two runs.
        forget_all();
        std::string damaged = bytes;
        switch (row.damage) {
        case NONE: break;
        // SHORTER keeps the first 2521 of the object's 5042 bytes (42 header bytes plus 5000 body
        // bytes).
        case SHORTER: damaged.resize(bytes.size() / 2); break;
        case EMPTY: damaged.clear(); break;
        case MISSING: unlink(path.c_str()); break;
        case CHANGED: damaged[bytes.size() - 1] = 'X'; break;
        case NO_HEADER_END: damaged.assign(bytes.size(), 'h'); break;
        }
        // No damage leaves the file untouched and MISSING has already unlinked it; every other
        // case writes the damaged bytes back.
        if (row.damage != NONE && row.damage != MISSING)
            write_file(path, damaged);
        // utime restores the stored time as both access and modification time, so only the
        // contents tell the file apart.
        if (row.is_time_kept) {
            struct utimbuf times = {stored, stored};
            ASSERT_EQ(0, utime(path.c_str(), &times));
        }
        Locked hold;
        ASSERT_EQ(0, cache->journal_read(&store(0)));
        object = cache->hash_find("http://crash/x");
        ASSERT_NE(nullptr, object);
        // map_object returns 0 only for an intact file; a file that fails any check is marked
        // invalid instead of being mapped.
        EXPECT_EQ(row.maps ? 0 : -1, cache->map_object(object));
        if (row.maps) {
            EXPECT_EQ(bytes, object_bytes(object));
            // header_length is the offset just after the first "\r\n\r\n".
            EXPECT_EQ(bytes.find("\r\n\r\n") + 4, object->header_length)
                << "the body starts after the blank line";
            EXPECT_EQ(0u, object->flags & CACHE_INVALID);
        } else {
            EXPECT_NE(0u, object->flags & CACHE_INVALID);
            EXPECT_NE(std::string::npos, log_text().find(row.logged));
            EXPECT_EQ(damaged.size(), store(0).used) << "the store counts what is on disk";
        }
    }
}

TEST_F(CacheStoreTest, DigestIsTakenWhenTheJournalHadNone)
{
    // The digest is computed for "abc" when the object is completed, since the store has md5 set.
    configure({store_setup("s", GB, 0, true)});
    CACHEMAP *object = object_write("http://md5/x", &store(0), "abc");
    Locked hold;
    std::string computed = object->digest;
    // md5_check accepts both "0" and "(old digest)" and replaces either with the computed value.
    for (const char *stored : {"0", "(old digest)"}) {
        strcpy(object->digest, stored);
        EXPECT_TRUE(cache->md5_check(object)) << stored;
        EXPECT_EQ(computed, object->digest) << stored;
    }
    // With CACHE_WRITING set a mismatching digest still passes, because the object is still
    // incomplete.
    object->flags |= CACHE_WRITING;
    strcpy(object->digest, "ffffffffffffffffffffffffffffffff");
    EXPECT_TRUE(cache->md5_check(object)) << "an object being written passes";
}

/*------------------------------------------------------------ cleaning ---*/

TEST_F(CacheStoreTest, FullStoreIsCleanedOldestFirstToItsLimitLessTheFreeAmount)
{
    // Limit 100000 with free amount 30000: cleaning aims at 70000 bytes.
    configure({store_setup("s", 100000, 30000)});
    std::vector<CACHEMAP *> objects;
    time_t base = time(nullptr) - 1000;
    for (int i = 0; i < 10; i++) {
        std::string key = "http://clean/" + std::to_string(i);
        // Each object is 15042 bytes (42 header bytes for a 15000 Content-Length, plus the body),
        // so ten give 150420 and the store is over its limit.
        objects.push_back(object_write(key.c_str(), &store(0), std::string(15000, 'k')));
    }
    std::vector<std::string> paths;
    Locked hold;
    for (int i = 0; i < 10; i++) {
        /* Accessed in a shuffled order: 3 is the oldest, then 7, ... */
        static const int age_rank[10] = {5, 9, 8, 0, 6, 4, 2, 1, 3, 7};
        objects[i]->accessed = base + 10 * age_rank[i];
        paths.push_back(object_path(objects[i]));
    }
    ASSERT_TRUE(store(0).full);
    size_t object_size = objects[0]->size;
    // Keeping four objects gives 60168 bytes, which is at most 70000 and more than 70000 − 15042,
    // so the six objects with ranks 0–5 are removed.
    cache->clean();
    EXPECT_LE(store(0).used, 70000u);
    EXPECT_GT(store(0).used, 70000u - object_size) << "cleaned to the target, not emptied";
    EXPECT_FALSE(store(0).full);
    unsigned kept = 0;
    for (int i = 0; i < 10; i++) {
        static const int age_rank[10] = {5, 9, 8, 0, 6, 4, 2, 1, 3, 7};
        CACHEMAP *found = cache->hash_find(("http://clean/" + std::to_string(i)).c_str());
        // The removed objects are those with the lowest ranks, as many as were removed, and their
        // files wait in the deletion queue.
        bool is_old = age_rank[i] < 10 - static_cast<int>(store(0).entries);
        EXPECT_EQ(is_old, found == nullptr) << "object " << i;
        EXPECT_EQ(is_old, queued(paths[i])) << "object " << i;
        kept += found != nullptr;
    }
    EXPECT_EQ(kept, store(0).entries);
    EXPECT_NE(std::string::npos, log_text().find("cleaning triggered"));
}

TEST_F(CacheStoreTest, CleaningRunsAtMostOncePerInterval)
{
    // Four objects of 4042 bytes each make 16168 against a 10000 limit, so the first clean() has
    // to remove some.
    configure({store_setup("s", 10000, 0)});
    for (int i = 0; i < 4; i++) {
        std::string key = "http://rate/" + std::to_string(i);
        object_write(key.c_str(), &store(0), std::string(4000, 'r'));
    }
    Locked hold;
    cache->clean();
    unsigned after_first = store(0).entries;
    EXPECT_LT(after_first, 4u);
    // A 1-byte limit makes the store need cleaning again; the five calls that follow within the
    // interval must remove nothing and log that the store is too small.
    store(0).size_limit = 1;
    for (int i = 0; i < 5; i++)
        cache->clean();
    EXPECT_EQ(after_first, store(0).entries) << "within the interval nothing is cleaned";
    EXPECT_NE(std::string::npos, log_text().find("is underdimensioned, please consider increasing it"));
    // Moving the mark back 31 seconds passes the 30-second interval, so this clean runs and
    // empties the store below 1 byte.
    cache->clean_mark -= 31;
    cache->clean();
    EXPECT_EQ(0u, store(0).entries);
}

TEST_F(CacheStoreTest, MemoryCleaningUnmapsDiskObjectsAndDropsMemoryOnes)
{
    Settings settings;
    // Memory is 100000 bytes with 20000 extra; the test expects memory_check to bring memory down
    // to 80000 bytes or below.
    settings.memory_size = 100000;
    settings.memory_extra = 20000;
    configure({store_setup("s")}, settings);
    std::vector<std::string> keys;
    for (int i = 0; i < 8; i++) {
        keys.push_back("http://memclean/" + std::to_string(i));
        // Even-numbered objects go to the store and odd ones stay in memory only; eight of 20042
        // bytes make about 160000 bytes in memory.
        object_write(keys.back().c_str(), i % 2 == 0 ? &store(0) : nullptr,
                     std::string(20000, 'm'));
    }
    Locked hold;
    time_t base = time(nullptr) - 100;
    // Access time rises with the index, so object 0 is the oldest and object 7 the newest.
    for (int i = 0; i < 8; i++)
        cache->hash_find(keys[i].c_str())->accessed = base + i;
    /* The newest one is in use: never touched. */
    CACHEMAP *busy = cache->hash_find(keys[7].c_str());
    busy->users = 1;
    ASSERT_GT(cache->mem_bytes, 100000u);
    // Disk objects lose only their mapping and stay in the index; memory-only objects have nowhere
    // else to live and are removed. The object in use is never touched.
    cache->memory_check(nullptr);
    EXPECT_LE(cache->mem_bytes, 80000u);
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(keys[i]);
        CACHEMAP *object = cache->hash_find(keys[i].c_str());
        if (i % 2 == 0) {
            ASSERT_NE(nullptr, object) << "disk objects stay on disk";
            EXPECT_NE(0u, object->flags & CACHE_DISK);
        } else if (object == nullptr) {
            continue;
        }
        if (object->data == nullptr) {
            EXPECT_LT(i, 6) << "the oldest go first";
        }
    }
    EXPECT_EQ(busy, cache->hash_find(keys[7].c_str()));
    EXPECT_NE(nullptr, busy->data);
    // Object 1 is the oldest memory-only object, so it is the first of those removed.
    EXPECT_EQ(nullptr, cache->hash_find(keys[1].c_str())) << "the oldest memory object went";
    // users is reset so forget_all in TearDown can free the object.
    busy->users = 0;
}

TEST_F(CacheStoreTest, DiscardableObjectsGoAMinuteAfterTheyWereStored)
{
    configure({store_setup("s")});
    CACHEMAP *old_one = object_write("http://discard/old", &store(0), "old");
    CACHEMAP *young = object_write("http://discard/young", nullptr, "young");
    CACHEMAP *plain = object_write("http://discard/plain", &store(0), "plain");
    Locked hold;
    old_one->flags |= CACHE_DISCARD;
    // stored is set back beyond CACHE_DISCARD_AGE, so only old_one has been discardable long
    // enough.
    old_one->stored -= CACHE_DISCARD_AGE + 1;
    young->flags |= CACHE_DISCARD;
    // Marking the store full makes memory_check run a cleaning pass, and the discardable check
    // happens during that pass.
    store(0).full = true; /* cleaning asked for */
    cache->memory_check(plain);
    EXPECT_EQ(nullptr, cache->hash_find("http://discard/old"));
    // young is discardable but new, and plain is the object passed in; both stay.
    EXPECT_EQ(young, cache->hash_find("http://discard/young"));
    EXPECT_EQ(plain, cache->hash_find("http://discard/plain"));
}

TEST_F(CacheStoreTest, NothingIdleToCleanClearsTheMark)
{
    // A 10-byte limit makes any object put the store over its limit.
    configure({store_setup("s", 10)});
    CACHEMAP *object = object_write("http://busy/x", &store(0), "busy body");
    Locked hold;
    object->users = 1;
    cache->clean_mark = 0;
    // With the only object in use, clean() finds nothing to remove, logs so, and leaves clean_mark
    // at 0 so the next call is not held back by the interval.
    cache->clean();
    EXPECT_EQ(0, cache->clean_mark);
    EXPECT_EQ(object, cache->hash_find("http://busy/x"));
    EXPECT_NE(std::string::npos, log_text().find("no new objects to clean"));
    object->users = 0;
}

TEST_F(CacheStoreTest, StoreFilledByMissesIsCleanedWithoutAnObject)
{
    // Store b: limit 30000, free amount 10000, so it aims at 20000. Four 10042-byte objects make
    // 40168.
    configure({store_setup("a"), store_setup("b", 30000, 10000)});
    for (int i = 0; i < 4; i++) {
        std::string key = "http://miss/" + std::to_string(i);
        object_write(key.c_str(), &store(1), std::string(10000, 'm'));
    }
    Locked hold;
    ASSERT_GT(store(1).used, store(1).size_limit);
    // memory_check with no object still cleans store b: keeping one object leaves 10042 bytes,
    // while keeping two would be 20084, over 20000.
    cache->memory_check(nullptr);
    EXPECT_LE(store(1).used, 20000u);
    EXPECT_GT(store(1).entries, 0u);
}

TEST_F(CacheStoreTest, ObjectWithoutBytesAnywhereIsDroppedByCleaning)
{
    configure({store_setup("s", 10)});
    CACHEMAP *object = object_write("http://nobytes/x", &store(0), "body");
    Locked hold;
    // After unmapping and clearing CACHE_DISK the object has no bytes anywhere, so cleaning drops
    // it from the index.
    cache->mem_delete(object);
    object->flags &= ~CACHE_DISK; /* neither on disk nor mapped */
    store(0).full = true;
    cache->memory_check(object);
    EXPECT_EQ(nullptr, cache->hash_find("http://nobytes/x"));
}

/*------------------------------------------------------ deletion queue ---*/

TEST_F(CacheStoreTest, StoringAUrlAgainAtOnceKeepsTheNewFile)
{
    configure({store_setup("s")});
    CACHEMAP *object = object_write("http://again/x", &store(0), "first copy");
    std::string path = object_path(object);
    {
        Locked hold;
        // Invalidating a disk object puts its file in the deletion queue; the mutex is held so the
        // check sees the queue before anything else changes it.
        cache->invalidate_unlocked(object); /* the old file is queued */
        ASSERT_TRUE(queued(path));
    }
    // Storing the same key again takes the path out of the queue; otherwise graceful_exit would
    // delete the new file.
    object = object_write("http://again/x", &store(0), "second copy");
    EXPECT_FALSE(queued(path));
    cache->graceful_exit(); /* deletes what is still queued */
    std::string content = read_file(path);
    EXPECT_NE(std::string::npos, content.find("second copy"));
}

TEST_F(CacheStoreTest, DeletionThreadRemovesQueuedFiles)
{
    configure({});
    // The deletion thread is started at most once per process, because the section is shared and
    // the detached thread keeps working on its queue across tests and repeats.
    static bool started = false;
    if (!started) {
        std::thread([] { section()->unlink_thread(); }).detach();
        started = true;
    }
    std::vector<std::string> paths;
    for (int i = 0; i < 3; i++) {
        paths.push_back(dir.file("gone" + std::to_string(i)));
        write_file(paths.back(), "x");
        cache->unlink_list_add(paths.back().c_str());
    }
    // The files are deleted asynchronously, so the test polls every 20 ms for up to 5 seconds
    // instead of checking once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool all_gone = false;
    while (!all_gone && std::chrono::steady_clock::now() < deadline) {
        all_gone = true;
        for (const std::string &path : paths)
            all_gone = all_gone && !test_util::file_exists(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(all_gone);
}

/*------------------------------------------- reconfiguration and exit ---*/

TEST_F(CacheStoreTest, StoreRemovedFromTheConfigurationKeepsMappedObjectsInMemory)
{
    configure({store_setup("a"), store_setup("b")});
    CACHEMAP *mapped = object_write("http://re/mapped", &store(1), "mapped body");
    CACHEMAP *unmapped = object_write("http://re/unmapped", &store(1), "unmapped body");
    CACHEMAP *kept = object_write("http://re/kept", &store(0), "kept body");
    {
        Locked hold;
        // The object loses its mapping, so once its store goes it has no bytes anywhere.
        cache->mem_delete(unmapped);
    }
    // Store b is removed: a mapped object of b becomes memory-only (no store, no CACHE_DISK), an
    // unmapped one leaves the index, and store a keeps its object and counts only it.
    configure({store_setup("a")});
    Locked hold;
    EXPECT_EQ(mapped, cache->hash_find("http://re/mapped"));
    EXPECT_EQ(nullptr, mapped->store);
    EXPECT_EQ(0u, mapped->flags & CACHE_DISK);
    EXPECT_NE(std::string::npos, object_bytes(mapped).find("mapped body"));
    EXPECT_EQ(nullptr, cache->hash_find("http://re/unmapped"));
    EXPECT_EQ(kept, cache->hash_find("http://re/kept"));
    EXPECT_EQ(&store(0), kept->store);
    EXPECT_EQ(1u, store(0).entries);
    EXPECT_EQ(kept->size, store(0).used);
}

TEST_F(CacheStoreTest, GracefulExitRewritesOpenJournals)
{
    configure({store_setup("s")});
    object_write("http://exit/x", &store(0), "body");
    {
        Locked hold;
        // Writing the object opened the journal and appended its records.
        ASSERT_GE(store(0).journal_fd, 0);
        // A rewrite just happened by this count, so journal_write alone would wait; graceful_exit
        // must rewrite anyway.
        store(0).journal_written = time(nullptr); /* the 30-second rule does not hold */
    }
    ASSERT_EQ('\n', read_file(dir.file("s/journal")).front());
    cache->graceful_exit();
    std::string journal = read_file(dir.file("s/journal"));
    // The rewritten journal begins directly with the object's flags and key, with no leading
    // newline, and the descriptor is closed afterwards.
    EXPECT_EQ(std::to_string(CACHE_DISK | CACHE_MEM) + "\thttp://exit/x\t",
              journal.substr(0, journal.find('\t', journal.find('\t') + 1) + 1));
    EXPECT_EQ(-1, store(0).journal_fd);
    std::string logged = log_text();
    EXPECT_LT(logged.find("starting graceful exit"), logged.find("graceful exit done"));
}


/* The stop may start in a thread that holds the cache's mutex (an assertion
 * under it) or while another thread holds one of the exit's locks: the exit
 * gives up on that lock after a bounded wait, says so, and does the rest. */
TEST_F(CacheStoreTest, GracefulExitGivesUpOnALockThatStaysHeld)
{
    // Who holds a lock when the exit starts: another thread holds the cache mutex, another thread
    // holds the queue mutex, or the exiting thread itself holds the cache mutex.
    enum Holder { OTHER_THREAD_CACHE, OTHER_THREAD_QUEUE, EXITING_THREAD_CACHE };
    struct Row {
        const char *name;
        Holder holder;
        const char *logged;
    };
    /* The exiting thread's own hold comes last: it never returns when the
     * exit waits without bound, and the rows before it fail first. */
    const Row rows[] = {
        {"cache held by another thread", OTHER_THREAD_CACHE,
         "graceful exit: cache busy, the journals stay as they were appended"},
        {"deletion queue held by another thread", OTHER_THREAD_QUEUE,
         "graceful exit: deletion queue busy, its files stay"},
        {"cache held by the exiting thread", EXITING_THREAD_CACHE,
         "graceful exit: cache busy, the journals stay as they were appended"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own store directory, named from its index in rows, so an earlier row's
        // journal cannot be what this row reads.
        std::string name = "s" + std::to_string(&row - rows); /* a journal of its own */
        configure({store_setup(name.c_str())});
        forget_all();
        // The log is emptied so the messages checked below are only this row's.
        truncate(dir.file("cache.log").c_str(), 0);
        object_write("http://exit/held", &store(0), "body");
        std::string queued_file = dir.file("queued");
        write_file(queued_file, "x");
        // The file is queued directly so graceful_exit has something to delete when it can take
        // the queue's lock.
        pthread_mutex_lock(&cache->unlink_mutex);
        cache->unlink_list.push_back(queued_file);
        pthread_mutex_unlock(&cache->unlink_mutex);
        std::string appended = read_file(dir.file(name + "/journal"));
        // A leading newline shows that the journal is still in its appended form before the exit.
        ASSERT_EQ('\n', appended.front());

        std::promise<void> held, release;
        std::thread holder;
        if (row.holder != EXITING_THREAD_CACHE) {
            // The holder takes its lock, signals held, and keeps the lock until release is set;
            // the main thread waits for held so the exit always starts with the lock taken.
            holder = std::thread([&] {
                bool is_cache = row.holder == OTHER_THREAD_CACHE;
                if (is_cache)
                    cache->mutex_lock();
                else
                    pthread_mutex_lock(&cache->unlink_mutex);
                held.set_value();
                release.get_future().wait();
                if (is_cache)
                    cache->unlock();
                else
                    pthread_mutex_unlock(&cache->unlink_mutex);
            });
            held.get_future().wait();
        }
        std::promise<void> exited;
        std::future<void> is_exited = exited.get_future();
        // In the third row the exiting thread takes the cache mutex itself before calling
        // graceful_exit, then releases it once the exit has returned.
        std::thread exiting([&] {
            if (row.holder == EXITING_THREAD_CACHE)
                cache->mutex_lock();
            cache->graceful_exit();
            exited.set_value();
            if (row.holder == EXITING_THREAD_CACHE)
                cache->unlock();
        });
        // 20 seconds bounds the wait; an exit that waits for the lock forever leaves is_done
        // false.
        bool is_done = is_exited.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        /* Only what the held lock guards is left alone. */
        bool is_queued_file_kept = test_util::file_exists(queued_file);
        // The file and the journal are read while the holder still holds its lock, so they show
        // what the exit did without that lock.
        std::string journal = read_file(dir.file(name + "/journal"));
        if (holder.joinable()) {
            release.set_value();
            holder.join();
        }
        // A thread stuck on its own lock can never be joined, so it is detached; in every other
        // case it has finished or finishes once the holder lets go.
        if (!is_done && row.holder == EXITING_THREAD_CACHE)
            exiting.detach(); /* stuck on its own lock for good */
        else
            exiting.join();
        ASSERT_TRUE(is_done) << "the exit waited for the lock without end";
        std::string logged = log_text();
        EXPECT_NE(std::string::npos, logged.find(row.logged)) << logged;
        EXPECT_LT(logged.find("starting graceful exit"), logged.find("graceful exit done"));
        // A held queue keeps the queued file but the journal is still rewritten; a held cache
        // deletes the file but leaves the journal as appended.
        if (row.holder == OTHER_THREAD_QUEUE) {
            EXPECT_TRUE(is_queued_file_kept);
            EXPECT_NE('\n', journal.front()) << "the journal was rewritten";
        } else {
            EXPECT_FALSE(is_queued_file_kept);
            EXPECT_EQ(appended, journal) << "the journal stays as appended";
        }
        // The queue is emptied so the next row and TearDown do not see this row's file.
        pthread_mutex_lock(&cache->unlink_mutex);
        cache->unlink_list.clear();
        pthread_mutex_unlock(&cache->unlink_mutex);
    }
}

} // namespace
