/*
 * icp.cpp - ICP packets, their sending and receiving, and the listener that
 * answers other caches with HIT or MISS from the cache index.
 *
 * DESIGN: one datagram is one packet. A datagram shorter than the length it
 * declares is refused rather than completed from the next one, so a packet
 * can never be stitched together from the datagrams of two senders.
 */
#include "icp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "assertion.h"
#include "cache.h"
#include "compat.h"
#include "log.h"
#include "mem.h"
#include "registry.h"
#include "url.h"

// Copies through memcpy because a field can sit at any byte offset of the buffer; the value comes
// back in host order.
uint16_t
icp_get16(const uint8_t *packet, size_t offset)
{
    uint16_t value;
    memcpy(&value, packet + offset, sizeof value);
    return ntohs(value);
}

uint32_t
icp_get32(const uint8_t *packet, size_t offset)
{
    uint32_t value;
    memcpy(&value, packet + offset, sizeof value);
    return ntohl(value);
}

// Converts to network order first, so the bytes in the packet read the same on any host; the
// caller keeps offset plus 2 within the buffer.
void
icp_put16(uint8_t *packet, size_t offset, uint16_t value)
{
    value = htons(value);
    memcpy(packet + offset, &value, sizeof value);
}

void
icp_put32(uint8_t *packet, size_t offset, uint32_t value)
{
    value = htonl(value);
    memcpy(packet + offset, &value, sizeof value);
}

// Only the ten opcodes defined in icp.h have a name; any other value, including an opcode byte
// read from a received packet, maps to "ICP_OP_UNKNOWN".
const char *
icp_opcode_name(int opcode)
{
    switch (opcode) {
    case ICP_OP_INVALID: return "ICP_OP_INVALID";
    case ICP_OP_QUERY: return "ICP_OP_QUERY";
    case ICP_OP_HIT: return "ICP_OP_HIT";
    case ICP_OP_MISS: return "ICP_OP_MISS";
    case ICP_OP_ERR: return "ICP_OP_ERR";
    case ICP_OP_SECHO: return "ICP_OP_SECHO";
    case ICP_OP_DECHO: return "ICP_OP_DECHO";
    case ICP_OP_MISS_NOFETCH: return "ICP_OP_MISS_NOFETCH";
    case ICP_OP_DENIED: return "ICP_OP_DENIED";
    case ICP_OP_HIT_OBJ: return "ICP_OP_HIT_OBJ";
    default: return "ICP_OP_UNKNOWN";
    }
}

/* An IPv4 address in network order, 0 when <text> is not one. */
static uint32_t
icp_address(const char *text)
{
    // inet_pton accepts dotted IPv4 text only; s_addr is already in network order, so callers copy
    // it into a packet as it is rather than through icp_put32().
    struct in_addr addr;
    if (text == nullptr || inet_pton(AF_INET, text, &addr) != 1)
        return 0;
    return addr.s_addr;
}

size_t
icp_query_build(uint8_t *packet, uint32_t number, const char *sender, const char *requester,
                const char *url)
{
    size_t url_len = strnlen(url, ICP_URL_MAX);
    size_t length = ICP_OFF_QUERY_URL + url_len + 1;
    // Zeroes the header and the requester field, so options and option data go out as 0.
    memset(packet, 0, ICP_OFF_QUERY_URL);
    packet[ICP_OFF_OPCODE] = ICP_OP_QUERY;
    packet[ICP_OFF_VERSION] = ICP_VERSION;
    icp_put16(packet, ICP_OFF_LENGTH, static_cast<uint16_t>(length));
    icp_put32(packet, ICP_OFF_NUMBER, number);
    uint32_t sender_addr = icp_address(sender);
    uint32_t requester_addr = icp_address(requester);
    memcpy(packet + ICP_OFF_SENDER, &sender_addr, 4);
    memcpy(packet + ICP_OFF_REQUESTER, &requester_addr, 4);
    // strnlen may stop at the cap before any zero byte, so the terminator is written separately
    // rather than copied with the URL.
    memcpy(packet + ICP_OFF_QUERY_URL, url, url_len);
    packet[ICP_OFF_QUERY_URL + url_len] = '\0';
    return length;
}

/* IcpMessage - one datagram with its peer's address and room for the
 * local address it was sent to or leaves from. */
struct IcpMessage {
    // msg_control stays null here; receive and send attach the control buffer only when they use
    // it.
    IcpMessage(struct sockaddr_in *peer, struct iovec *iov)
    {
        memset(&msg, 0, sizeof msg);
        memset(&control, 0, sizeof control);
        msg.msg_name = peer;
        msg.msg_namelen = sizeof *peer;
        msg.msg_iov = iov;
        msg.msg_iovlen = 1;
    }
    struct msghdr msg;
    union {
        // The cmsghdr member gives the buffer the alignment the CMSG macros expect; it has room
        // for exactly one in_pktinfo.
        char buffer[CMSG_SPACE(sizeof(struct in_pktinfo))];
        struct cmsghdr align;
    } control;
};

ssize_t
icp_packet_receive(int fd, struct sockaddr_in *from, uint8_t *packet, struct in_addr *local)
{
    // The buffer covers ICP_PACKET_MAX bytes, so any datagram whose declared length fits 16 bits
    // fits whole.
    struct iovec iov = {packet, ICP_PACKET_MAX};
    IcpMessage message(from, &iov);
    struct msghdr &msg = message.msg;
    msg.msg_control = message.control.buffer;
    msg.msg_controllen = sizeof message.control.buffer;
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    // Also catches recvmsg's -1; with fewer than 4 bytes the length field at offset 2 is not all
    // there.
    if (n < 4)
        return -1;
    if (local != nullptr) {
        // Starts from INADDR_ANY so that icp_packet_send() lets the system pick the source when no
        // IP_PKTINFO arrived; a later matching control message overwrites an earlier one.
        local->s_addr = htonl(INADDR_ANY);
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO)
                continue;
            struct in_pktinfo info;
            // Copied out because CMSG_DATA need not be aligned for struct in_pktinfo.
            memcpy(&info, CMSG_DATA(c), sizeof info);
            *local = info.ipi_addr;
        }
    }
    // The declared length decides the result: a 30-byte datagram declaring 34 is refused, while
    // one declaring 25 returns 25 and its last 5 bytes are ignored.
    size_t length = icp_get16(packet, ICP_OFF_LENGTH);
    if (length < ICP_HEADER_SIZE) {
        putlog(LOG_ERROR | LOG_ICP, "ICP packet too short");
        return -1;
    }
    if (static_cast<size_t>(n) < length) {
        // Static, so every call shares one limiter; lines it holds back are counted and the count
        // is added to the next line it lets through.
        static LOG_RATE cut_rate = {1000, {0}, {0}};
        unsigned long n_held = 0;
        if (log_rate_pass(&cut_rate, log_now_ms(), &n_held))
            putlog(LOG_ERROR | LOG_ICP, "ICP packet cut short: %zd of %zu bytes%s", n, length,
                   log_rate_note(n_held).c_str());
        return -1;
    }
    return static_cast<ssize_t>(length);
}

int
icp_packet_send(int fd, const struct sockaddr_in *to, const uint8_t *packet,
                const struct in_addr *local)
{
    // Sends the declared length, which icp_answer() or icp_query_build() wrote, not the size of
    // the buffer.
    size_t length = icp_get16(packet, ICP_OFF_LENGTH);
    struct iovec iov = {const_cast<uint8_t *>(packet), length};
    IcpMessage message(const_cast<struct sockaddr_in *>(to), &iov);
    struct msghdr &msg = message.msg;
    // A control message is attached only for a known local address, so with INADDR_ANY the system
    // chooses the source address.
    if (local != nullptr && local->s_addr != htonl(INADDR_ANY)) {
        msg.msg_control = message.control.buffer;
        msg.msg_controllen = sizeof message.control.buffer;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo info;
        memset(&info, 0, sizeof info);
        // ipi_spec_dst sets the source address; the interface index stays 0 from the memset.
        info.ipi_spec_dst = *local;
        memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    ssize_t n = sendmsg(fd, &msg, 0);
    // A partial send counts as a failure just like an error.
    return n == static_cast<ssize_t>(length) ? 0 : -1;
}

/* An INVALID answer: the header as received with opcode 0 and length 20. */
static size_t
icp_invalid(uint8_t *packet)
{
    // The rest of the header, including the request number, stays as received, so the asker can
    // still match the answer to its query.
    packet[ICP_OFF_OPCODE] = ICP_OP_INVALID;
    icp_put16(packet, ICP_OFF_LENGTH, ICP_HEADER_SIZE);
    return ICP_HEADER_SIZE;
}

size_t
icp_answer(uint8_t *packet, size_t length, const std::function<bool(const char *)> &exists)
{
    int opcode = packet[ICP_OFF_OPCODE];
    if (opcode != ICP_OP_QUERY) {
        putlog(LOG_ERROR | LOG_ICP, "unhandled ICP opcode: %s", icp_opcode_name(opcode));
        return icp_invalid(packet);
    }
    const uint8_t *url_start = packet + ICP_OFF_QUERY_URL;
    // Requires at least one byte past the URL offset and a zero byte within the bytes received, so
    // url_parse() never reads past <length>.
    if (length <= ICP_OFF_QUERY_URL ||
        memchr(url_start, '\0', length - ICP_OFF_QUERY_URL) == nullptr) {
        putlog(LOG_ERROR | LOG_ICP, "received ICP QUERY with no payload");
        return icp_invalid(packet);
    }
    URL *url = url_parse(reinterpret_cast<const char *>(url_start));
    if (url == nullptr) {
        putlog(LOG_ERROR | LOG_ICP, "received invalid URL in query");
        return icp_invalid(packet);
    }
    /* The answer carries the URL right after the header. */
    memmove(packet + ICP_OFF_REQUESTER, url_start, length - ICP_OFF_QUERY_URL);
    // The requester field is gone from the answer: a 34-byte query becomes a 30-byte answer with
    // the URL at offset 20.
    length -= 4;
    icp_put16(packet, ICP_OFF_LENGTH, static_cast<uint16_t>(length));
    // The cache is looked up by the URL as url_create() rebuilds it from the parsed form, not by
    // the bytes received.
    char *text = url_create(url);
    url_free(url);
    PELM_ASSERT(text != nullptr);
    if (exists(text)) {
        packet[ICP_OFF_OPCODE] = ICP_OP_HIT;
        putlog(LOG_ICP, "hit: %s", text);
    } else {
        packet[ICP_OFF_OPCODE] = ICP_OP_MISS;
        putlog(LOG_ICP, "miss: %s", text);
    }
    xfree(&text);
    return length;
}

int
icp_listen(int port)
{
    int fd = s_socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // The result of SO_REUSEADDR is not checked; only a failing bind ends the setup.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* Answers leave from the address their query came to. */
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void
icp_serve(int fd, const std::function<bool(const char *)> &exists)
{
    // One buffer is reused for every packet, and each answer is built in place over its query.
    uint8_t *packet = static_cast<uint8_t *>(xmalloc(ICP_PACKET_MAX));
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        // No time-out: select blocks until a datagram is readable; EINTR retries, any other error
        // ends the loop and frees the buffer.
        int rc = select(fd + 1, &readable, nullptr, nullptr, nullptr);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            break;
        struct sockaddr_in from;
        struct in_addr local;
        ssize_t length = icp_packet_receive(fd, &from, packet, &local);
        // A refused datagram gets no answer at all, not even INVALID.
        if (length < 0)
            continue;
        icp_answer(packet, static_cast<size_t>(length), exists);
        // The answer goes back to the sender's address and port, from the local address its query
        // arrived at.
        icp_packet_send(fd, &from, packet, &local);
    }
    xfree(&packet);
}

void *
icp_thread(void *)
{
    int port = icpport_get();
    // Port 0 means no listener: the thread ends without opening a socket.
    if (port == 0)
        return nullptr;
    int fd = icp_listen(port);
    if (fd < 0) {
        putlog(LOG_ERROR | LOG_ICP, "failed to start ICP thread");
        return nullptr;
    }
    putlog(LOG_ICP, "network: listening on port *:%d", port);
    // cache_section is read on each query, so a missing cache section answers MISS rather than
    // failing.
    icp_serve(fd, [](const char *url) {
        return cache_section != nullptr && cache_section->exists(url);
    });
    close(fd);
    return nullptr;
}

const Module icp_module = {
    .name = "icp",
    .threads = {{icp_thread, "icp_thread", false}},
};
