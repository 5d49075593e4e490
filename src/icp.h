/*
 * icp.h - the Internet Cache Protocol (RFC 2186): packets, the queries the
 * forwarding rules send to their peers, and the listener thread that answers
 * other caches from the local cache index.
 *
 * Packets are kept as they travel: every multi-byte field in network byte
 * order; icp_get16()/icp_get32() read them.
 */
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

constexpr int ICP_OP_INVALID = 0;
constexpr int ICP_OP_QUERY = 1;
constexpr int ICP_OP_HIT = 2;
constexpr int ICP_OP_MISS = 3;
constexpr int ICP_OP_ERR = 4;
constexpr int ICP_OP_SECHO = 10;
constexpr int ICP_OP_DECHO = 11;
constexpr int ICP_OP_MISS_NOFETCH = 21;
constexpr int ICP_OP_DENIED = 22;
constexpr int ICP_OP_HIT_OBJ = 23;

constexpr int ICP_VERSION = 3;

/* Field offsets. */
constexpr size_t ICP_OFF_OPCODE = 0;
constexpr size_t ICP_OFF_VERSION = 1;
constexpr size_t ICP_OFF_LENGTH = 2;
constexpr size_t ICP_OFF_NUMBER = 4;
constexpr size_t ICP_OFF_OPTIONS = 8;
constexpr size_t ICP_OFF_OPTION_DATA = 12;
constexpr size_t ICP_OFF_SENDER = 16;
constexpr size_t ICP_HEADER_SIZE = 20;
constexpr size_t ICP_OFF_REQUESTER = 20; /* query payload: requester, then the URL */
constexpr size_t ICP_OFF_QUERY_URL = 24;

/* The message length is 16 bits: no packet is longer. */
constexpr size_t ICP_PACKET_MAX = 65535;
/* Longest URL a query carries (with its zero byte it fills the packet). */
constexpr size_t ICP_URL_MAX = ICP_PACKET_MAX - ICP_OFF_QUERY_URL - 1;

uint16_t icp_get16(const uint8_t *packet, size_t offset);
uint32_t icp_get32(const uint8_t *packet, size_t offset);
void icp_put16(uint8_t *packet, size_t offset, uint16_t value);
void icp_put32(uint8_t *packet, size_t offset, uint32_t value);

/* icp_opcode_name() - "ICP_OP_HIT" and the like; "ICP_OP_UNKNOWN" for a
 * value without a name. */
const char *icp_opcode_name(int opcode);

/* icp_query_build() - a QUERY for <url> (cut to ICP_URL_MAX bytes) into
 * <packet> (ICP_PACKET_MAX bytes). <sender> and <requester> are IPv4
 * addresses in dotted form; one that does not parse is sent as 0. Returns
 * the message length. */
size_t icp_query_build(uint8_t *packet, uint32_t number, const char *sender,
                       const char *requester, const char *url);

/* icp_packet_receive() - takes one datagram from <fd> without blocking into
 * <packet> (ICP_PACKET_MAX bytes) with its sender in <from> and, when <local>
 * is given, the local address it was sent to (on a socket made by
 * icp_listen(); INADDR_ANY when unknown). A datagram is a whole packet: one
 * shorter than 4 bytes, whose message length is below the header's size
 * ("ICP packet too short") or more than what arrived is refused. Returns the
 * message length, or -1. */
ssize_t icp_packet_receive(int fd, struct sockaddr_in *from, uint8_t *packet,
                           struct in_addr *local = nullptr);

/* icp_packet_send() - sends the packet's message length of bytes to <to>,
 * from the local address <local> when it is given and not INADDR_ANY (an
 * answer leaves from the address its query came to, so that the asker
 * knows who answers). Returns 0, or -1. */
int icp_packet_send(int fd, const struct sockaddr_in *to, const uint8_t *packet,
                    const struct in_addr *local = nullptr);

/* icp_answer() - turns the packet of <length> bytes that arrived into the
 * listener's answer, in place, looking URLs up with <exists>; logs what it
 * decided. Returns the answer's length. */
size_t icp_answer(uint8_t *packet, size_t length, const std::function<bool(const char *)> &exists);

/* icp_listen() - a UDP socket bound to any address at <port> that learns
 * where each datagram was sent to, or -1. */
int icp_listen(int port);

/* icp_serve() - answers every packet that arrives on <fd> until the socket
 * fails; used by the listener thread. */
void icp_serve(int fd, const std::function<bool(const char *)> &exists);

/* icp_thread() - the ICP listener at the cache section's ICP port; ends at
 * once when the port is 0. A service thread. */
void *icp_thread(void *arg);

/* icp_module - the ICP listener thread. */
struct Module;
extern const Module icp_module;
