/*
 * socket.cpp - the buffered socket: read-ahead and push-back, pending writes,
 * TLS towards servers, callbacks, and rate limiting by LimitGroup.
 *
 * DESIGN: a Socket belongs to one thread at a time and has no lock. Its two
 * buffers are plain byte arrays kept in SOCKET_BUFFER_STEP-sized blocks, so a
 * relay does not reallocate on every block:
 *
 *     rbuf: [ bytes received but not yet delivered ][ spare ]
 *            0                                  rlen       rcap
 *     wbuf: [ bytes accepted by Write(), not yet sent ][ spare ]
 *            0                                    wlen       wcap
 *
 * Delivered or sent bytes leave from the front. A LimitGroup is shared by
 * many sockets on many threads: its window under its own mutex, its
 * reference count in its Atom. A socket that has spent its
 * group's window sleeps holding the group's mutex, so every socket of the
 * group waits for the next window with it.
 */
#include "socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "assertion.h"
#include "filebuf.h"
#include "globals.h"
#include "log.h"
#include "mem.h"
#include "ssl.h"

static const int64_t LIMIT_WINDOW_MS = 100;
static const size_t SOCKET_BLOCK_DEFAULT = 8192; /* bytes, when the block size is unusable */
static const size_t SOCKET_SMALL_BUFFER = 4096;   /* bytes: the block of a buffer this small */

/* Installed once at start-up, read by every thread afterwards. */
static std::atomic<socket_close_fn> socket_close_hook{nullptr};
static std::atomic<void (*)()> socket_peer_wait_hook{nullptr};

static void socket_sleep_ms(int64_t ms);
static size_t socket_block_size();
static char *socket_scratch(size_t size);
static bool socket_again(int err);

/*------------------------------------------------------- LimitGroup ---*/
LimitGroup::LimitGroup(uint64_t rate_in) : rate(rate_in), quota(rate_in / 10)
{
    pthread_mutex_init(&lock, nullptr);
}

LimitGroup::~LimitGroup()
{
    pthread_mutex_destroy(&lock);
}

void
LimitGroup::Lock()
{
    pthread_mutex_lock(&lock);
}

void
LimitGroup::Unlock()
{
    pthread_mutex_unlock(&lock);
}

uint64_t
LimitGroup::Incr(uint64_t n)
{
    Lock();
    window_bytes = n > UINT64_MAX - window_bytes ? UINT64_MAX : window_bytes + n;
    uint64_t total = window_bytes;
    Unlock();
    return total;
}

void
limitgroup_release(LimitGroup *group)
{
    atom_release(group);
}

void
socket_close_hook_set(socket_close_fn fn)
{
    socket_close_hook.store(fn);
}

void
socket_peer_wait_set(void (*fn)())
{
    socket_peer_wait_hook.store(fn);
}

void
socket_peer_wait()
{
    if (void (*fn)() = socket_peer_wait_hook.load(std::memory_order_relaxed))
        fn();
}

/*------------------------------------------------------------ life ---*/
Socket::Socket() : Socket(-1) {}

Socket::Socket(int fd_in)
    : fd(fd_in), timeout(settings.sockets.client_timeout_secs), start_ms(log_now_ms())
{
}

Socket::~Socket()
{
    Flush();
    TlsEnd();
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
    Clear(SOCKET_RBUF);
    Clear(SOCKET_WBUF);
    SetRate(nullptr, nullptr);
    socket_close_fn hook = socket_close_hook.load();
    if (hook != nullptr)
        hook(bytes_in, bytes_out);
}

/*--------------------------------------------------------- reading ---*/
int64_t
Socket::Read(char *buf, int64_t len, int timeout_secs)
{
    if (len < -1 || (len > 0 && buf == nullptr))
        return -1;
    if (len == 0)
        return 0;
    size_t want = len == -1 ? 0 : static_cast<size_t>(len);

    /* With something buffered the caller gets it without waiting: a silent
     * peer must not hide bytes we hold already. */
    bool may_receive = true;
    if (timeout_secs != -1 && (len == -1 || rlen < want)) {
        Blocking(true);
        bool have_some = len != -1 && rlen > 0;
        int ready = WaitInput(have_some ? 0 : static_cast<int64_t>(timeout_secs) * 1000);
        if (ready <= 0) {
            if (!have_some)
                return ready;
            may_receive = false;
        }
    }

    size_t copied = 0;
    if (len != -1 && rlen > 0) {
        copied = std::min(want, rlen);
        memcpy(buf, rbuf, copied);
        memmove(rbuf, rbuf + copied, rlen - copied);
        Resize(rlen - copied, SOCKET_RBUF);
        if (copied == want || !may_receive)
            return CallBackEvent(SOCKET_EV_READ, copied, buf) == -1 ? -1
                                                                    : static_cast<int64_t>(copied);
    }

    uint64_t n = Throttle(0);
    size_t block = socket_block_size();
    if (n == 0 || n > block)
        n = block;

    int64_t got;
    int err = 0;
    if (len != -1 && want - copied >= n) {
        /* The whole block is wanted: receive it straight into the caller's buffer. */
        got = RecvBlock(buf + copied, n);
        err = errno;
        if (got > 0)
            copied += got;
    } else {
        /* The block lands in the thread's scratch area: the caller takes
         * what it wants and only the rest is kept. Received straight into
         * the read-ahead buffer, every read would allocate (and copy) a
         * whole block however little came, so a client trickling its
         * header a byte at a time would cost a block a byte. */
        char *scratch = socket_scratch(n);
        got = RecvBlock(scratch, n);
        err = errno;
        if (got > 0) {
            size_t take = len == -1 ? 0 : std::min(want - copied, static_cast<size_t>(got));
            if (take > 0)
                memcpy(buf + copied, scratch, take);
            copied += take;
            if (Append(SOCKET_RBUF, scratch + take, static_cast<size_t>(got) - take) < 0)
                return -1;
        }
    }
    if (got > 0) {
        if (read_group != nullptr)
            read_group->Incr(got);
        bytes_in += got;
    }
    if (got == 0)
        read_ended = 1;
    if (got < 0 && !socket_again(err))
        CallBackEvent(SOCKET_EV_ERROR, -1, nullptr);
    if (copied > 0)
        return CallBackEvent(SOCKET_EV_READ, copied, buf) == -1 ? -1 : static_cast<int64_t>(copied);
    errno = err;
    return got;
}

int64_t
Socket::GetLine(char *dst, int64_t size, int timeout_secs)
{
    if (dst != nullptr && size < 1)
        return -1;
    size_t scanned = 0;
    int64_t last = 0;
    const char *lf;
    while ((lf = static_cast<const char *>(
                rlen > scanned ? memchr(rbuf + scanned, '\n', rlen - scanned) : nullptr)) ==
           nullptr) {
        scanned = rlen;
        if (rlen >= SOCKET_LINE_MAX) {
            putlog(LOG_ERROR | LOG_NETWORK, "line longer than %zu bytes refused", SOCKET_LINE_MAX);
            return -1;
        }
        int64_t got = Read(nullptr, -1, timeout_secs);
        if (got <= 0)
            return got;
        last = got;
    }
    size_t line_len = static_cast<size_t>(lf - rbuf) + 1;
    int64_t result = last;
    if (dst != nullptr) {
        size_t copy = std::min(line_len, static_cast<size_t>(size));
        memcpy(dst, rbuf, copy);
        dst[copy == static_cast<size_t>(size) ? copy - 1 : copy] = '\0';
        result = static_cast<int64_t>(copy);
    }
    memmove(rbuf, rbuf + line_len, rlen - line_len);
    Resize(rlen - line_len, SOCKET_RBUF);
    return result;
}

int64_t
Socket::PushFront(const char *data, size_t len)
{
    size_t old = rlen;
    if (len == 0)
        return static_cast<int64_t>(old);
    if (data == nullptr || len > SIZE_MAX - old || old + len > INT64_MAX)
        return -1;
    if (Resize(old + len, SOCKET_RBUF) < 0)
        return -1;
    memmove(rbuf + len, rbuf, old);
    memcpy(rbuf, data, len);
    return static_cast<int64_t>(old);
}

int64_t
Socket::XfertoFilebuf(Filebuf *dst, int which)
{
    const char *data = which == SOCKET_RBUF ? rbuf : wbuf;
    size_t len = which == SOCKET_RBUF ? rlen : wlen;
    if (len > INT64_MAX)
        return -1;
    if (dst != nullptr && len > 0 && dst->Add(data, len) < 0)
        return -1;
    Clear(which);
    return static_cast<int64_t>(len);
}

void
Socket::Clear(int which)
{
    if (which == SOCKET_RBUF) {
        xfree(&rbuf);
        rlen = rcap = 0;
    } else {
        xfree(&wbuf);
        wlen = wcap = 0;
    }
}

void
Socket::FreeIdleBuffers()
{
    if (rlen == 0)
        Clear(SOCKET_RBUF);
    if (wlen == 0)
        Clear(SOCKET_WBUF);
}

uint64_t
Socket::Buffered() const
{
    uint64_t pending = ssl != nullptr ? static_cast<uint64_t>(SSL_pending(ssl)) : 0;
    return rlen + pending;
}

int
Socket::Unread(uint64_t &count) const
{
    count = 0;
    if (fd < 0)
        return -1;
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) < 0) {
        int err = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "failed to get unread data:[%d: %s]", err, strerror(err));
        return -1;
    }
    count = static_cast<uint64_t>(waiting > 0 ? waiting : 0);
    if (ssl != nullptr)
        count += static_cast<uint64_t>(SSL_pending(ssl));
    return count > 0 ? 1 : 0;
}

int
Socket::TakeWaiting()
{
    if (fd < 0)
        return -1;
    if (Buffered() > 0)
        return 1;
    uint64_t count = 0;
    if (ssl != nullptr)
        return Unread(count);
    bool was_dontwait = dontwait;
    dontwait = true;
    int64_t got = Read(nullptr, -1, -1);
    dontwait = was_dontwait;
    if (got > 0)
        return 1;
    return got == 0 || socket_again(errno) ? 0 : -1;
}

/*--------------------------------------------------------- writing ---*/
int64_t
Socket::Write(const char *data, int64_t len)
{
    if (len < -1 || (len > 0 && data == nullptr))
        return -1;

    if (len > 0 && wlen > 0 && !frozen && ssl == nullptr && write_group == nullptr)
        return WriteAfterPending(data, static_cast<size_t>(len));
    int64_t pushed = 0;
    if (wlen > 0 && !frozen)
        pushed = PushPending();
    if (len == -1) {
        if (pushed < 0)
            CallBackEvent(SOCKET_EV_ERROR, -1, nullptr);
        else
            CallBackEvent(SOCKET_EV_WRITE, -1, nullptr);
        return pushed;
    }

    size_t total = static_cast<size_t>(len);
    size_t sent = 0;
    if (total > 0 && wlen == 0 && !frozen) {
        uint64_t n = Throttle(1);
        if (n == 0 || n > total)
            n = total;
        int64_t rc = SendSome(data, n);
        if (rc < 0) {
            int err = errno;
            if (socket_again(err)) {
                /* The kernel is full: keep everything for the next push. */
                Blocking(true);
                Append(SOCKET_WBUF, data, total);
            } else {
                putlog(LOG_ERROR | LOG_NETWORK, "[socket write.2] %s", strerror(err));
                if (err == EPIPE || err == ECONNRESET)
                    closed = 1;
            }
            CallBackEvent(SOCKET_EV_ERROR, -1, nullptr);
            errno = err;
            return -1;
        }
        sent = static_cast<size_t>(rc);
        if (write_group != nullptr)
            write_group->Incr(sent);
        bytes_out += sent;
    }
    if (sent < total && Append(SOCKET_WBUF, data + sent, total - sent) < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[socket write.3] %zu bytes cannot be queued",
               total - sent);
        return -1;
    }
    CallBackEvent(SOCKET_EV_WRITE, len, data);
    return static_cast<int64_t>(sent);
}

int64_t
Socket::PutSock(const char *format, ...)
{
    char text[SOCKET_PUTSOCK_MAX];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0)
        return -1;
    size_t len = std::min(static_cast<size_t>(n), sizeof(text) - 1);
    Nodelay(true);
    return Write(text, static_cast<int64_t>(len));
}

void
Socket::Flush()
{
    frozen = 0;
    if (!closed) {
        Blocking(true);
        if (fd > 0)
            Nodelay(true);
        while (wlen > 0 && Write(nullptr, -1) >= 0) {
        }
    }
    if (wlen > 0)
        Clear(SOCKET_WBUF);
}

int64_t
Socket::WriteFilebuf(const Filebuf *fb)
{
    if (fb == nullptr || fb->size == 0)
        return 0;
    if (fb->size > INT64_MAX)
        return -1;
    int64_t rc = Write(fb->data, static_cast<int64_t>(fb->size));
    Flush();
    return rc;
}

/*------------------------------------------------- modes and limits ---*/
int
Socket::Blocking(bool on)
{
    if (fd < 0)
        return -1;
    if (ssl != nullptr) {
        dontwait = false;
        return KernelBlocking(on);
    }
    dontwait = !on;
    return KernelBlocking(true);
}

/* KernelBlocking() - O_NONBLOCK cleared (<on>) or set on the descriptor. */
int
Socket::KernelBlocking(bool on)
{
    if (fd < 0)
        return -1;
    /* A relay switches modes several times per request: asking the kernel
     * for the flags before each switch, and switching to the mode already
     * set, were a fifth of the system calls of a small request. */
    int flags = mode_fd == fd ? mode_flags : fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    int wanted = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0) {
        int err = errno;
        putlog(LOG_ERROR, "%s %d: %s", "net_blocking", err, strerror(err));
        mode_fd = -1;
        return -1;
    }
    mode_fd = fd;
    mode_flags = wanted;
    return 0;
}

void
Socket::Freeze(bool on)
{
    frozen = on ? 1 : 0;
}

void
Socket::Set_timeout(int timeout_secs)
{
    timeout = timeout_secs;
}

int
Socket::Get_timeout() const
{
    return timeout;
}

void
Socket::Set_start()
{
    start_ms = log_now_ms();
}

int64_t
Socket::Get_delay() const
{
    return log_now_ms() - start_ms;
}

uint64_t
Socket::Throttle(int direction)
{
    LimitGroup *group = direction == 0 ? read_group : write_group;
    if (group == nullptr)
        return 0;
    group->Lock();
    int64_t now = log_now_ms();
    if (group->window_bytes == 0) {
        group->window_start_ms = now;
        group->Unlock();
        return group->quota;
    }
    int64_t elapsed = now - group->window_start_ms;
    if (elapsed >= LIMIT_WINDOW_MS) {
        group->window_bytes = 0;
        group->window_start_ms = now;
        group->Unlock();
        sched_yield();
        return group->quota;
    }
    if (group->window_bytes < group->quota) {
        uint64_t left = group->quota - group->window_bytes;
        group->Unlock();
        sched_yield();
        return left;
    }
    /* Spent: sleep out the window holding the lock, so the whole group waits. */
    socket_sleep_ms(LIMIT_WINDOW_MS - elapsed);
    group->window_bytes = 0;
    group->window_start_ms = log_now_ms();
    group->Unlock();
    sched_yield();
    return group->quota;
}

void
Socket::SetRate(LimitGroup *read, LimitGroup *write)
{
    if (read != nullptr)
        read->New();
    if (write != nullptr)
        write->New();
    limitgroup_release(read_group);
    limitgroup_release(write_group);
    read_group = read;
    write_group = write;
}

/*-------------------------------------------------------- callbacks ---*/
int
Socket::CallBackAdd(socket_callback_fn function, void *arg, int mask)
{
    callbacks.push_back(SocketCallBack{function, next_key, mask, arg});
    return next_key++;
}

void
Socket::CallBackRemove(int key)
{
    auto it = std::find_if(callbacks.begin(), callbacks.end(),
                           [key](const SocketCallBack &cb) { return cb.key == key; });
    PELM_ASSERT_IN(it != callbacks.end(), "CallBackRemove");
    callbacks.erase(it);
}

void
Socket::CallBackMaskSet(int key, int mask)
{
    auto it = std::find_if(callbacks.begin(), callbacks.end(),
                           [key](const SocketCallBack &cb) { return cb.key == key; });
    PELM_ASSERT_IN(it != callbacks.end(), "CallBackMaskSet");
    it->mask = mask;
}

int
Socket::CallBackMaskGet(int key)
{
    auto it = std::find_if(callbacks.begin(), callbacks.end(),
                           [key](const SocketCallBack &cb) { return cb.key == key; });
    PELM_ASSERT_IN(it != callbacks.end(), "CallBackMaskGet");
    return it->mask;
}

int
Socket::CallBackEvent(int event, int64_t len, const char *data)
{
    for (const SocketCallBack &cb : callbacks) {
        if ((cb.mask & event) != 0 && cb.function != nullptr && cb.Call(len, data) == -1)
            return -1;
    }
    return 0;
}

/*------------------------------------------------------------- TLS ---*/
bool
Socket::Encrypt(int mode, const char *host, int timeout_secs)
{
    if (mode != SOCKET_TLS_CLIENT)
        return false;
    const char *name = host != nullptr ? host : "(none)";
    if (tls || fd < 0 || rlen > 0 || wlen > 0) {
        /* Plain bytes already buffered would be lost to, or mixed into, the session. */
        putlog(LOG_ERROR | LOG_NETWORK, "TLS: handshake with %s refused on this socket", name);
        return false;
    }
    SSL_CTX *ctx = ssl_client_ctx();
    if (ctx == nullptr)
        return false;
    SSL *session = ssl_client_session(ctx, fd, host);
    if (session == nullptr) {
        SSL_CTX_free(ctx);
        return false;
    }

    /* The handshake reads and writes the descriptor itself. */
    dontwait = false;
    KernelBlocking(false);
    int64_t deadline = log_now_ms() + static_cast<int64_t>(timeout_secs) * 1000;
    bool ok = false;
    for (;;) {
        ERR_clear_error();
        int rc = SSL_connect(session);
        if (rc == 1) {
            ok = true;
            break;
        }
        int err = SSL_get_error(session, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            long verify = SSL_get_verify_result(session);
            if (verify != X509_V_OK)
                putlog(LOG_ERROR | LOG_NETWORK, "TLS: certificate of %s not accepted: %s", name,
                       X509_verify_cert_error_string(verify));
            else
                ssl_log_errors(name, err == SSL_ERROR_SYSCALL ? "connection lost in handshake"
                                                              : "handshake failed");
            break;
        }
        struct pollfd pfd = {fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT),
                             0};
        int wait_ms = -1;
        if (timeout_secs != -1)
            wait_ms = static_cast<int>(std::max<int64_t>(0, deadline - log_now_ms()));
        int ready = poll(&pfd, 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            int perr = ready < 0 ? errno : ETIMEDOUT;
            putlog(LOG_ERROR | LOG_NETWORK, "TLS: handshake with %s: %s", name, strerror(perr));
            break;
        }
    }
    Blocking(true);
    if (!ok) {
        SSL_free(session);
        SSL_CTX_free(ctx);
        return false;
    }
    ssl = session;
    ssl_ctx = ctx;
    tls = 1;
    putlog(LOG_DEBUG | LOG_NETWORK, "TLS: %s with %s, %s", SSL_get_version(ssl), name,
           SSL_get_cipher_name(ssl));
    return true;
}

/*----------------------------------------------------- private I/O ---*/
/* Resize() - sets buffer <which> to <size> bytes, reallocating only when the
 * block is too small or SOCKET_BUFFER_STEP or more too large; 0 frees it,
 * unless it is a small block (kept for the next request). Returns 0, or -1
 * (unchanged) when the rounded size would not fit. */
int
Socket::Resize(size_t size, int which)
{
    char *&buf = which == SOCKET_RBUF ? rbuf : wbuf;
    size_t &len = which == SOCKET_RBUF ? rlen : wlen;
    size_t &cap = which == SOCKET_RBUF ? rcap : wcap;
    if (size == 0) {
        /* A small block stays for the next request: freeing and taking it
         * again on every request made the allocator consolidate its free
         * lists each time. FreeIdleBuffers() lets it go. */
        if (cap <= SOCKET_SMALL_BUFFER) {
            len = 0;
            return 0;
        }
        Clear(which);
        return 0;
    }
    if (buf != nullptr && cap >= size && cap - size < SOCKET_BUFFER_STEP) {
        len = size;
        return 0;
    }
    if (size > SIZE_MAX - (SOCKET_BUFFER_STEP - 1))
        return -1;
    /* A small buffer (a request read ahead, say) takes a small block: one
     * of SOCKET_BUFFER_STEP freed per request made the allocator
     * consolidate its free lists each time. */
    size_t step = size <= SOCKET_SMALL_BUFFER ? SOCKET_SMALL_BUFFER : SOCKET_BUFFER_STEP;
    size_t rounded = (size + step - 1) / step * step;
    buf = static_cast<char *>(xrealloc(buf, rounded));
    cap = rounded;
    len = size;
    return 0;
}

/* Append() - adds <len> bytes to the end of buffer <which>; -1 when the sum
 * would not fit (nothing added). */
int
Socket::Append(int which, const char *data, size_t len)
{
    size_t old = which == SOCKET_RBUF ? rlen : wlen;
    if (len == 0)
        return 0;
    if (len > SIZE_MAX - old || old + len > INT64_MAX || Resize(old + len, which) < 0)
        return -1;
    memcpy((which == SOCKET_RBUF ? rbuf : wbuf) + old, data, len);
    return 0;
}

/* WaitInput() - waits up to <wait_ms> for bytes to read. Returns 1 when some
 * are there (TLS: decrypted application data), 0 on time-out or end of
 * stream, -1 on a poll failure or error or hang-up without input (then
 * <closed> is set). Over TLS a record that carries no data (a session
 * ticket, say) does not count, and the wait goes on. */
int
Socket::WaitInput(int64_t wait_ms)
{
    if (ssl != nullptr && SSL_pending(ssl) > 0)
        return 1;
    int64_t deadline = log_now_ms() + wait_ms;
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int64_t left = std::max<int64_t>(0, deadline - log_now_ms());
        int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (ready < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            putlog(LOG_ERROR | LOG_NETWORK, "[system: poll:%d:%s], in %s, unable to wait for input",
                   err, strerror(err), "Read");
            return -1;
        }
        if (ready == 0)
            return 0;
        if ((pfd.revents & POLLIN) == 0) {
            closed = 1;
            return -1;
        }
        uint64_t waiting;
        if (Unread(waiting) < 0)
            return -1;
        if (waiting == 0) {
            if ((pfd.revents & (POLLHUP | POLLERR)) != 0)
                closed = 1;
            return 0;
        }
        if (ssl == nullptr)
            return 1;

        /* Let the session take in what arrived without blocking on a partial record. */
        Blocking(false);
        ERR_clear_error();
        char probe;
        int rc = SSL_peek(ssl, &probe, 1);
        int err = SSL_get_error(ssl, rc);
        Blocking(true);
        if (rc > 0)
            return 1;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
            continue;
        if (err == SSL_ERROR_ZERO_RETURN)
            return 0;
        ssl_log_errors("read", "connection lost");
        closed = 1;
        return -1;
    }
}

/* RecvBlock() - one read of up to <n> bytes into <dst>, through TLS when on.
 * Returns the count, 0 at end of stream, or -1 with errno set (EAGAIN when a
 * non-blocking socket has nothing yet). */
int64_t
Socket::RecvBlock(char *dst, size_t n)
{
    if (ssl == nullptr) {
        ssize_t got;
        do {
            got = recv(fd, dst, n, dontwait ? MSG_DONTWAIT : 0);
        } while (got < 0 && errno == EINTR);
        return got;
    }
    ERR_clear_error();
    int rc = SSL_read(ssl, dst, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (rc > 0)
        return rc;
    int err = SSL_get_error(ssl, rc);
    switch (err) {
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_SYSCALL:
        if (errno == 0)
            return 0;
        return -1;
    default:
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
            /* Many servers close without a close_notify; the stream simply ends. */
            ERR_clear_error();
            return 0;
        }
        ssl_log_errors("read", "record error");
        errno = EPROTO;
        return -1;
    }
}

/* SendSome() - one send of up to <n> bytes, through TLS when on. Returns the
 * count, or -1 with errno set. A TLS write that met EAGAIN must be repeated
 * with at least as many of the same bytes: tls_retry_len keeps that length. */
int64_t
Socket::SendSome(const char *data, size_t n)
{
    if (ssl == nullptr) {
        ssize_t sent;
        do {
            sent = send(fd, data, n, MSG_NOSIGNAL | (dontwait ? MSG_DONTWAIT : 0));
        } while (sent < 0 && errno == EINTR);
        return sent;
    }
    int len = static_cast<int>(std::min<size_t>(std::max(n, tls_retry_len), INT_MAX));
    ERR_clear_error();
    int rc = SSL_write(ssl, data, len);
    if (rc > 0) {
        tls_retry_len = 0;
        return rc;
    }
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        tls_retry_len = static_cast<size_t>(len);
        errno = EAGAIN;
        return -1;
    }
    if (err == SSL_ERROR_SYSCALL) {
        if (errno == 0)
            errno = EPIPE;
        return -1;
    }
    ssl_log_errors("write", "record error");
    errno = EPROTO;
    return -1;
}

/* PushPending() - sends the front of the pending buffer once, as the write
 * group allows. Returns the bytes sent or -1 (EAGAIN switches to blocking,
 * other errors are logged; EPIPE sets <closed>). */
int64_t
Socket::PushPending()
{
    uint64_t n = Throttle(1);
    if (n == 0 || n > wlen)
        n = wlen;
    if (tls_retry_len > n)
        n = std::min(tls_retry_len, wlen);
    int64_t rc = SendSome(wbuf, n);
    if (rc < 0) {
        int err = errno;
        PushFailed(err);
        errno = err;
        return -1;
    }
    if (write_group != nullptr)
        write_group->Incr(rc);
    bytes_out += rc;
    memmove(wbuf, wbuf + rc, wlen - rc);
    Resize(wlen - rc, SOCKET_WBUF);
    return rc;
}

/* PushFailed() - after a failed push of the pending bytes: a full kernel
 * leaves them for the next push, in blocking mode; any other error is logged,
 * and a peer that is gone marks the socket <closed>. */
void
Socket::PushFailed(int err)
{
    if (socket_again(err)) {
        Blocking(true);
        return;
    }
    putlog(LOG_ERROR | LOG_NETWORK, "[socket write.1] %s", strerror(err));
    if (err == EPIPE || err == ECONNRESET)
        closed = 1;
}

/* WriteAfterPending() - Write() of <len> bytes of <data> behind pending bytes
 * on a plain socket without a write group: one sendmsg() of both. What it
 * leaves behaves as two sends would have: a failure (logged as the push of
 * the pending bytes is) queues <data> behind them and returns 0, the unsent
 * rest of either is kept in order. Returns the bytes of <data> sent. */
int64_t
Socket::WriteAfterPending(const char *data, size_t len)
{
    struct iovec parts[2] = {{wbuf, wlen}, {const_cast<char *>(data), len}};
    struct msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t rc;
    do {
        rc = sendmsg(fd, &message, MSG_NOSIGNAL | (dontwait ? MSG_DONTWAIT : 0));
    } while (rc < 0 && errno == EINTR);
    size_t sent = 0;
    if (rc < 0) {
        PushFailed(errno);
    } else {
        size_t done = static_cast<size_t>(rc);
        bytes_out += done;
        size_t of_pending = std::min(done, wlen);
        memmove(wbuf, wbuf + of_pending, wlen - of_pending);
        Resize(wlen - of_pending, SOCKET_WBUF);
        sent = done - of_pending;
    }
    if (sent < len && Append(SOCKET_WBUF, data + sent, len - sent) < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[socket write.3] %zu bytes cannot be queued", len - sent);
        return -1;
    }
    CallBackEvent(SOCKET_EV_WRITE, static_cast<int64_t>(len), data);
    return static_cast<int64_t>(sent);
}

/* TlsEnd() - ends the session: a close_notify unless the peer is gone, never
 * waiting for the peer's answer, then frees session and context. Runs before
 * the descriptor is closed, so no alert goes to a reused descriptor. */
void
Socket::TlsEnd()
{
    if (ssl == nullptr)
        return;
    if (!closed && fd >= 0) {
        Blocking(false);
        for (int i = 0; i < SOCKET_TLS_SHUTDOWN_TRIES; i++) {
            ERR_clear_error();
            if (SSL_shutdown(ssl) != 0)
                break;
        }
        ERR_clear_error();
    }
    SSL_free(ssl);
    ssl = nullptr;
    SSL_CTX_free(ssl_ctx);
    ssl_ctx = nullptr;
}

/*--------------------------------------------------------- helpers ---*/
static void
socket_sleep_ms(int64_t ms)
{
    if (ms <= 0)
        return;
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

static size_t
socket_block_size()
{
    return settings.sockets.block_size > 0 ? static_cast<size_t>(settings.sockets.block_size)
                                           : SOCKET_BLOCK_DEFAULT;
}

/* socket_scratch() - the calling thread's receive area of at least <size>
 * bytes, kept for the thread's life; only what is received into it is ever
 * written, so a thread that reads little holds little of it. */
static char *
socket_scratch(size_t size)
{
    thread_local std::unique_ptr<char[]> area;
    thread_local size_t area_size = 0;
    if (area_size < size) {
        area.reset(new char[size]);
        area_size = size;
    }
    return area.get();
}

/* TCP_NODELAY for TCP sockets; other kinds (a socketpair) are left alone.
 * tcp_fd remembers a descriptor found to be TCP, so the two queries run
 * once per socket rather than on every flush, and nodelay_fd the setting
 * made last, so a flush after a flush costs no system call. */
void
Socket::Nodelay(bool on)
{
    if (fd < 0 || (nodelay_fd == fd && nodelay_on == on))
        return;
    if (tcp_fd != fd) {
        int domain = 0, type = 0;
        socklen_t len = sizeof(domain);
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) < 0 ||
            (domain != AF_INET && domain != AF_INET6))
            return;
        len = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || type != SOCK_STREAM)
            return;
        tcp_fd = fd;
    }
    int value = on ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) < 0) {
        putlog(LOG_ERROR | LOG_NETWORK, "[socket TCP_NODELAY retune] %s", strerror(errno));
        nodelay_fd = -1;
        return;
    }
    nodelay_fd = fd;
    nodelay_on = on;
}

static bool
socket_again(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}
