/*
 * socket.h - Socket, the buffered TCP socket every network conversation goes
 * through (read-ahead with push-back, pending writes, TLS towards servers,
 * byte counts, observer callbacks), and LimitGroup, the shared rate limit.
 */
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "atom.h"

class Filebuf;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

constexpr size_t SOCKET_BUFFER_STEP = 65536; /* bytes: buffers grow and shrink by this */
constexpr size_t SOCKET_PUTSOCK_MAX = 8192;  /* bytes of one PutSock() text, NUL included */
constexpr size_t SOCKET_LINE_MAX = 1048576;  /* bytes GetLine() buffers looking for a line feed */
constexpr int SOCKET_TLS_SHUTDOWN_TRIES = 5;

/* Which buffer a buffer operation acts on. */
constexpr int SOCKET_RBUF = 0; /* read-ahead buffer */
constexpr int SOCKET_WBUF = 1; /* pending-write buffer */

/* Callback events, also the bits of a callback's mask. */
constexpr int SOCKET_EV_READ = 1;  /* (bytes delivered, the caller's buffer) */
constexpr int SOCKET_EV_WRITE = 2; /* (len, data) given to Write; (-1, NULL) for a push only */
constexpr int SOCKET_EV_ERROR = 4; /* (-1, NULL) */

/* Encrypt() modes. */
constexpr int SOCKET_TLS_CLIENT = 1; /* this end starts the handshake */

/*
 * LimitGroup - a rate limit shared by every socket that holds it: at most
 * <quota> bytes per 100 ms window, about <rate> bytes per second. Reference
 * counted: created with one reference, which its creator gives up with
 * limitgroup_release(); each socket holding it adds one (SetRate()).
 */
class LimitGroup : public Atom
{
  public:
    uint64_t rate;               /* bytes per second */
    uint64_t quota;              /* bytes per window: rate / 10 */
    uint64_t window_bytes = 0;   /* bytes moved in this window; lock */
    int64_t window_start_ms = 0; /* monotonic milliseconds; lock */

    explicit LimitGroup(uint64_t rate);
    /* Destroying a group that is still referenced is an assertion (Atom). */
    ~LimitGroup() override;
    LimitGroup(const LimitGroup &) = delete;
    LimitGroup &operator=(const LimitGroup &) = delete;

    void Lock();
    void Unlock();
    /* Incr() - adds <n> bytes to the window under the lock (saturating);
     * returns the new window total. */
    uint64_t Incr(uint64_t n);

  private:
    pthread_mutex_t lock; /* guards window_bytes, window_start_ms */
};

/* limitgroup_release() - drops one reference to <group> and destroys it when
 * that was the last. NULL is a no-op. */
void limitgroup_release(LimitGroup *group);

/* A callback observing a socket: returns -1 to refuse (a read then fails),
 * anything else to accept. <data> is borrowed for the call only. */
typedef int (*socket_callback_fn)(void *arg, int64_t len, const char *data);

struct SocketCallBack {
    socket_callback_fn function;
    int key;   /* handed out by CallBackAdd() */
    int mask;  /* SOCKET_EV_* bits */
    void *arg; /* borrowed: the caller keeps it alive */

    int Call(int64_t len, const char *data) const
    {
        return function(arg, len, data);
    }
};

/* Runs when a socket is destroyed, with its totals; the statistics install
 * one at start-up. */
typedef void (*socket_close_fn)(uint64_t bytes_in, uint64_t bytes_out);
void socket_close_hook_set(socket_close_fn fn);

/* socket_peer_wait() - the calling thread is about to wait for a peer (a
 * server, a resolver, a scanner): runs the routine installed with
 * socket_peer_wait_set(), which gives up what the thread must not hold
 * while it waits (its seat among the kept-alive clients, the answers it
 * holds for other clients). Nothing without one. */
void socket_peer_wait();

/* socket_peer_wait_set() - installs <fn> (NULL: none). Set once at start-up,
 * before any thread waits. */
void socket_peer_wait_set(void (*fn)());

/*
 * Socket - one connected descriptor and its buffers. Used by one thread at a
 * time; owned by one holder (a connection, the upstream pool, a scanner
 * client), whose delete flushes and closes it. Byte counts are 64-bit; a
 * length below -1, or one whose sum with a buffer would not fit, is refused
 * with -1 and changes nothing.
 *
 * Blocking mode: a timed read switches the descriptor to blocking, a write
 * that meets EAGAIN does so too (the rest is queued), Flush() always does.
 */
class Socket
{
  public:
    int fd = -1;            /* owned: closed by the destructor; -1 for none */
    int tls = 0;            /* 1 after a successful Encrypt(); never back to 0 */
    int frozen = 0;         /* 1: Write() only queues */
    int closed = 0;         /* 1: the peer is known to be gone */
    int read_ended = 0;     /* 1: a read met the end of the peer's stream: nothing more
                             * comes, though the peer may still take what we send */
    size_t rlen = 0;        /* bytes in the read-ahead buffer */
    size_t wlen = 0;        /* bytes waiting in the pending-write buffer */
    uint64_t bytes_in = 0;  /* bytes received */
    uint64_t bytes_out = 0; /* bytes sent */

    Socket();
    explicit Socket(int fd);
    /* Flushes, ends TLS, closes the descriptor, drops both groups and
     * reports the byte totals to the close hook. */
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    /*--- reading ---*/

    /* Read() - up to <len> bytes into <buf>, served from the read-ahead
     * buffer first, then from one received block (the part the caller did
     * not ask for stays buffered). With <timeout> seconds (-1: none) and
     * nothing buffered it first waits for input. <len> -1 (with <buf> NULL
     * allowed) receives one block into the read-ahead buffer only and
     * returns its size. Returns the bytes delivered; 0 on time-out or end of
     * stream (buffered bytes are delivered first; the end of stream also sets
     * <read_ended>); -1 on error, poll error or
     * hang-up (then <closed> is set), or when a read callback refuses. */
    int64_t Read(char *buf, int64_t len, int timeout = -1);

    /* GetLine() - the next line, line feed included, into <dst> of <size>
     * bytes, NUL-terminated: a longer line is cut to size - 1 bytes plus the
     * NUL. The whole line is consumed even when cut. <dst> NULL discards the
     * line. Returns the bytes copied (<size> when cut; for a discarded line,
     * the last block received or 0); 0 or -1 as Read() when the stream ends,
     * times out or fails before a line feed (a last line without one is not
     * returned); -1 when SOCKET_LINE_MAX bytes hold no line feed (they stay
     * buffered). */
    int64_t GetLine(char *dst, int64_t size, int timeout = -1);

    /* PushFront() - puts <len> bytes from <data> back in front of the
     * read-ahead buffer. Returns the bytes that were there before, or -1. */
    int64_t PushFront(const char *data, size_t len);

    /* XfertoFilebuf() - appends the whole buffer <which> (SOCKET_RBUF or
     * SOCKET_WBUF) to <dst> (NULL: the bytes are dropped) and frees it.
     * Returns the byte count, or -1 when <dst> cannot take it (the buffer is
     * then unchanged). */
    int64_t XfertoFilebuf(Filebuf *dst, int which);

    /* Clear() - empties and frees buffer <which>. */
    void Clear(int which);

    /* FreeIdleBuffers() - frees the buffers that hold nothing: an emptied
     * small buffer is otherwise kept for the next request, which an idle
     * client does not need. */
    void FreeIdleBuffers();

    /* Buffered() - bytes a read can take now without the kernel: the
     * read-ahead buffer plus what TLS has decrypted already. */
    uint64_t Buffered() const;

    /* Unread() - sets <count> to the bytes the kernel holds for reading
     * (FIONREAD) plus those TLS has decrypted already; over TLS the kernel
     * part is record bytes, so only zero or not zero means anything. Returns
     * 1 when count > 0, 0 when 0, -1 without a descriptor or when the query
     * fails (logged; count 0). */
    int Unread(uint64_t &count) const;

    /* TakeWaiting() - after the peer was seen readable: on a plain socket,
     * receives what waits into the read-ahead buffer without blocking (one
     * system call where a count and a later receive made two); over TLS
     * only counts it, as Unread(). Returns 1 when there are bytes to read,
     * 0 when there are none (the peer left, or a spurious wake-up), -1 on
     * an error (the peer is gone as well). */
    int TakeWaiting();

    /*--- writing ---*/

    /* Write() - sends what is pending, then <len> bytes of <data>; what the
     * kernel (or the write group) does not take now is queued. On a plain
     * socket without a write group the pending bytes and <data> leave in one
     * system call (a response header queued while its body was read goes out
     * in the body's packet). <len> -1 only pushes the pending bytes. Returns
     * the bytes of <data> sent now (for -1: of the pending bytes), 0 when
     * everything was queued, -1 on error: EAGAIN queues <data> whole; any
     * other error drops it, EPIPE also sets <closed>. */
    int64_t Write(const char *data, int64_t len);

    /* PutSock() - Write() of printf-style text, cut to SOCKET_PUTSOCK_MAX - 1
     * bytes, with TCP_NODELAY switched on. */
    int64_t PutSock(const char *format, ...) __attribute__((format(printf, 2, 3)));

    /* Flush() - unfreezes, then (unless <closed>) sends everything pending
     * in blocking mode until done or an error; what is left is dropped. */
    void Flush();

    /* WriteFilebuf() - Write() of the whole of <fb>, then Flush(). Returns
     * what Write() returned (0 for NULL or empty). */
    int64_t WriteFilebuf(const Filebuf *fb);

    /*--- modes and limits ---*/

    /* Blocking() - whether reads and writes wait (<on>) or return EAGAIN at
     * once. Returns 0 or -1. A plain socket keeps its descriptor blocking and
     * asks each send and receive not to wait (MSG_DONTWAIT): switching costs
     * no system call. A TLS session reads and writes through the descriptor
     * itself, so with one the switch is O_NONBLOCK on the descriptor. The
     * flags set last are remembered, so asking for the mode already set
     * costs nothing: change the file status flags of <fd> only through here. */
    int Blocking(bool on);

    /* Nodelay() - TCP_NODELAY <on> for a TCP socket (other kinds are left
     * alone). The setting is remembered: only a change reaches the kernel. */
    void Nodelay(bool on);
    void Freeze(bool on);
    void Set_timeout(int timeout_secs);
    int Get_timeout() const;
    void Set_start();
    int64_t Get_delay() const; /* milliseconds since construction or Set_start() */

    /* Throttle() - bytes the group of <direction> (0 read, else write) lets
     * through now, waiting for the next window when this one is spent; 0
     * means no limit. */
    uint64_t Throttle(int direction);

    /* SetRate() - replaces both groups (either may be NULL), taking a
     * reference to each new one and dropping the old ones. */
    void SetRate(LimitGroup *read, LimitGroup *write);
    /* WriteGroup() - the group pacing writes; NULL: none. */
    const LimitGroup *WriteGroup() const
    {
        return write_group;
    }

    /*--- callbacks ---*/

    /* CallBackAdd() - registers <function>(<arg>, len, data) for the events
     * in <mask>; returns its key. The others take such a key: an unknown
     * one is an assertion. */
    int CallBackAdd(socket_callback_fn function, void *arg, int mask);
    void CallBackRemove(int key);
    void CallBackMaskSet(int key, int mask);
    int CallBackMaskGet(int key);
    /* CallBackEvent() - calls, in the order added, every callback whose
     * mask has <event>; -1 at the first that refuses, else 0. */
    int CallBackEvent(int event, int64_t len, const char *data);

    /*--- TLS ---*/

    /* Encrypt() - with <mode> SOCKET_TLS_CLIENT, runs the client handshake
     * over the descriptor towards the server named <host> (a name or an IP
     * literal), verifying its certificate against the system trust store
     * and the name, waiting at most <timeout> seconds for each step (-1:
     * no limit). Returns true with <tls> set; false on any failure (logged;
     * the socket stays plain and should be dropped) and for any other mode.
     * Leaves the descriptor in blocking mode. */
    bool Encrypt(int mode, const char *host, int timeout = -1);

  private:
    char *rbuf = nullptr; /* owned; rcap bytes */
    size_t rcap = 0;
    char *wbuf = nullptr; /* owned; wcap bytes */
    size_t wcap = 0;
    std::vector<SocketCallBack> callbacks;
    int next_key = 0;
    SSL *ssl = nullptr;                /* owned; set while tls is 1 */
    SSL_CTX *ssl_ctx = nullptr;        /* one reference, owned; set while tls is 1 */
    size_t tls_retry_len = 0;          /* bytes of a TLS write to repeat after EAGAIN */
    int timeout = 0;                   /* seconds */
    int64_t start_ms = 0;              /* monotonic milliseconds */
    LimitGroup *read_group = nullptr;  /* one reference, owned */
    LimitGroup *write_group = nullptr; /* one reference, owned */
    int mode_fd = -1;                  /* descriptor whose flags mode_flags holds; -1: none */
    int mode_flags = 0;                /* file status flags as Blocking() left them on mode_fd */
    int tcp_fd = -1;                   /* descriptor known to be a TCP socket; -1: none */
    int nodelay_fd = -1;               /* descriptor whose TCP_NODELAY nodelay_on holds */
    bool nodelay_on = false;
    bool dontwait = false;             /* plain socket in non-blocking mode (MSG_DONTWAIT) */

    int KernelBlocking(bool on);
    int Resize(size_t size, int which);
    int WaitInput(int64_t wait_ms);
    int64_t RecvBlock(char *dst, size_t n);
    int64_t SendSome(const char *data, size_t n);
    int64_t PushPending();
    int64_t WriteAfterPending(const char *data, size_t len);
    void PushFailed(int err);
    int Append(int which, const char *data, size_t len);
    void TlsEnd();
};
