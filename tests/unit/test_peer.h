/*
 * test_peer.h - scripted network peers for unit tests: loopback sockets and
 * connected pairs, blocking reads with a deadline, and a server on
 * 127.0.0.1:0 that runs a script for each connection it accepts, in a thread
 * of its own, recording what the script wants to remember. Header-only.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_peer
{

constexpr int WAIT_MS = 5000; /* longest wait of any read: a test never hangs */

/* listen_local() - a listening socket on 127.0.0.1 at a port the kernel
 * chooses (stored in <*port>); -1 on failure. */
inline int
listen_local(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

inline int
connect_local(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* tcp_pair() - two connected TCP sockets over loopback. */
inline bool
tcp_pair(int *a, int *b)
{
    int port = 0;
    int listener = listen_local(&port);
    if (listener < 0)
        return false;
    *a = connect_local(port);
    *b = *a >= 0 ? accept(listener, nullptr, nullptr) : -1;
    close(listener);
    return *a >= 0 && *b >= 0;
}

/* loopback_pair() - tcp_pair() for a test: <mine> (the accepted end) for the
 * code under test, <peer> for the test; the test fails when no pair could be
 * made. */
inline void
loopback_pair(int *mine, int *peer)
{
    ASSERT_TRUE(tcp_pair(peer, mine));
}

inline bool
write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

/* read_byte() - one byte within <wait_ms>; false at end, error or time-out. */
inline bool
read_byte(int fd, char *c, int wait_ms = WAIT_MS)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1)
        return false;
    return recv(fd, c, 1, 0) == 1;
}

/* read_head() - bytes up to and including the first empty line; "" when the
 * stream ends or stays silent first. */
inline std::string
read_head(int fd, int wait_ms = WAIT_MS)
{
    std::string head;
    char c;
    while (read_byte(fd, &c, wait_ms)) {
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
            return head;
    }
    return "";
}

/* read_exact() - <n> bytes, or fewer when the stream ends or stays silent. */
inline std::string
read_exact(int fd, size_t n, int wait_ms = WAIT_MS)
{
    std::string out;
    char c;
    while (out.size() < n && read_byte(fd, &c, wait_ms))
        out += c;
    return out;
}

/* read_rest() - everything until the peer closes (or stays silent). */
inline std::string
read_rest(int fd, int wait_ms = WAIT_MS)
{
    std::string out;
    char c;
    while (read_byte(fd, &c, wait_ms))
        out += c;
    return out;
}

/* is_silent() - nothing to read (and no end of stream) within <wait_ms>. */
inline bool
is_silent(int fd, int wait_ms = 100)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 0;
}

/* has_line() - whether the header block <head> holds the line <line> whole. */
inline bool
has_line(const std::string &head, const std::string &line)
{
    return head.compare(0, line.size() + 2, line + "\r\n") == 0 ||
           head.find("\r\n" + line + "\r\n") != std::string::npos;
}

/* header_of() - the value of the first line named <name> (exact case) in
 * <head>, or "". */
inline std::string
header_of(const std::string &head, const std::string &name)
{
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

/*
 * Server - accepts connections on 127.0.0.1:<port()> and runs <script> for
 * each in a thread of its own; the socket is closed when the script returns.
 * stop() (also run by the destructor) stops accepting, shuts down the
 * connections still open so that blocked scripts return, and joins them.
 */
class Server
{
  public:
    typedef std::function<void(Server &self, int fd, int index)> Script;

    explicit Server(Script script) : script_(std::move(script))
    {
        listener_ = listen_local(&port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Server()
    {
        stop();
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int port() const
    {
        return port_;
    }
    int accepted() const
    {
        return accepted_.load();
    }
    int finished() const
    {
        return finished_.load();
    }
    /* wait_finished() - waits (at most WAIT_MS) until <n> scripts returned. */
    bool wait_finished(int n) const
    {
        for (int waited = 0; waited < WAIT_MS; waited += 10) {
            if (finished_.load() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void record(const std::string &what)
    {
        std::lock_guard<std::mutex> guard(lock_);
        records_.push_back(what);
    }
    std::vector<std::string> records()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return records_;
    }

    void stop()
    {
        if (stopping_.exchange(true))
            return;
        if (acceptor_.joinable())
            acceptor_.join();
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (int fd : open_)
                shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &worker : workers_)
            worker.join();
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
    }

  private:
    void accept_loop()
    {
        for (;;) {
            /* Once stopping, connections already waiting are still taken. */
            bool is_stopping = stopping_.load();
            struct pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, is_stopping ? 0 : 20) != 1) {
                if (is_stopping)
                    return;
                continue;
            }
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            int index = accepted_++;
            {
                std::lock_guard<std::mutex> guard(lock_);
                open_.push_back(fd);
            }
            workers_.emplace_back([this, fd, index] {
                script_(*this, fd, index);
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    for (size_t i = 0; i < open_.size(); i++)
                        if (open_[i] == fd)
                            open_.erase(open_.begin() + static_cast<long>(i));
                    close(fd);
                }
                finished_++;
            });
        }
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_; /* the acceptor's until stop() joins it */
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::mutex lock_; /* guards records_ and open_ */
    std::vector<std::string> records_;
    std::vector<int> open_;
};

} // namespace test_peer
