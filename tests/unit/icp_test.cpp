/*
 * icp_test.cpp - ICP packets: the query's layout, the listener's answers
 * (HIT, MISS, INVALID) to well-formed and broken packets, and datagrams
 * received one at a time, never stitched together.
 */
#include "icp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "globals.h"
#include "log.h"
#include "logged_test.h"

namespace
{

using IcpTest = test_util::LoggedTest;

TEST(IcpOpcode, Names)
{
    const std::vector<std::pair<int, const char *>> names = {
        {0, "ICP_OP_INVALID"}, {1, "ICP_OP_QUERY"},         {2, "ICP_OP_HIT"},
        {3, "ICP_OP_MISS"},    {4, "ICP_OP_ERR"},           {10, "ICP_OP_SECHO"},
        {11, "ICP_OP_DECHO"},  {21, "ICP_OP_MISS_NOFETCH"}, {22, "ICP_OP_DENIED"},
        {23, "ICP_OP_HIT_OBJ"}, {5, "ICP_OP_UNKNOWN"},      {255, "ICP_OP_UNKNOWN"},
    };
    for (const auto &n : names)
        EXPECT_STREQ(icp_opcode_name(n.first), n.second) << n.first;
}

TEST(IcpQuery, Layout)
{
    std::vector<uint8_t> packet(ICP_PACKET_MAX, 0xEE);
    size_t length = icp_query_build(packet.data(), 0xA1B2C3D4u, "10.1.2.3", "not an address",
                                    "http://example.com/x");
    EXPECT_EQ(length, 24u + 20u + 1u);
    EXPECT_EQ(packet[0], ICP_OP_QUERY);
    EXPECT_EQ(packet[1], ICP_VERSION);
    EXPECT_EQ(icp_get16(packet.data(), ICP_OFF_LENGTH), length);
    /* network byte order on the wire */
    EXPECT_EQ(packet[4], 0xA1);
    EXPECT_EQ(packet[7], 0xD4);
    EXPECT_EQ(icp_get32(packet.data(), ICP_OFF_OPTIONS), 0u);
    EXPECT_EQ(icp_get32(packet.data(), ICP_OFF_OPTION_DATA), 0u);
    EXPECT_EQ(icp_get32(packet.data(), ICP_OFF_SENDER), 0x0A010203u);
    EXPECT_EQ(icp_get32(packet.data(), ICP_OFF_REQUESTER), 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(&packet[24]), "http://example.com/x");

    /* A URL longer than a packet holds is cut to fit, its zero byte kept. */
    std::string huge(70000, 'a');
    length = icp_query_build(packet.data(), 1, "", "", huge.c_str());
    EXPECT_EQ(length, ICP_PACKET_MAX);
    EXPECT_EQ(packet[ICP_PACKET_MAX - 1], 0);
}

/* A query as another cache sends it: header, requester, URL, zero byte. */
std::vector<uint8_t>
query(const std::string &url, int opcode = ICP_OP_QUERY, uint32_t number = 77)
{
    std::vector<uint8_t> packet(ICP_PACKET_MAX, 0);
    size_t length = icp_query_build(packet.data(), number, "127.0.0.9", "192.0.2.5", url.c_str());
    packet[0] = static_cast<uint8_t>(opcode);
    packet.resize(length);
    return packet;
}

struct AnswerCase {
    const char *name;
    std::vector<uint8_t> packet;
    int want_opcode;
    const char *want_url; /* at offset 20; NULL for INVALID */
    const char *want_log;
};

TEST_F(IcpTest, ListenerAnswers)
{
    std::vector<uint8_t> no_zero = query("http://held.example/a");
    no_zero.back() = 'x';
    std::vector<uint8_t> bare = query("");
    bare.resize(24);
    icp_put16(bare.data(), ICP_OFF_LENGTH, 24);
    const std::vector<AnswerCase> cases = {
        {"held URL", query("http://held.example/a"), ICP_OP_HIT, "http://held.example/a",
         "hit: http://held.example:80/a"},
        {"held URL named in another case", query("HTTP://Held.Example:80/a"), ICP_OP_HIT,
         "HTTP://Held.Example:80/a", "hit: http://held.example:80/a"},
        {"URL not held", query("http://other.example/b"), ICP_OP_MISS, "http://other.example/b",
         "miss: http://other.example:80/b"},
        {"unparsable URL", query("no scheme here"), ICP_OP_INVALID, nullptr,
         "received invalid URL in query"},
        {"not a query", query("http://held.example/a", ICP_OP_HIT), ICP_OP_INVALID, nullptr,
         "unhandled ICP opcode: ICP_OP_HIT"},
        {"URL without its zero byte", no_zero, ICP_OP_INVALID, nullptr,
         "received ICP QUERY with no payload"},
        {"no payload", bare, ICP_OP_INVALID, nullptr, "received ICP QUERY with no payload"},
    };
    std::set<std::string> looked_up;
    auto exists = [&looked_up](const char *url) {
        looked_up.insert(url);
        return strcmp(url, "http://held.example:80/a") == 0;
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packet = c.packet;
        packet.resize(ICP_PACKET_MAX);
        size_t in_length = c.packet.size();
        size_t length = icp_answer(packet.data(), in_length, exists);
        EXPECT_EQ(packet[0], c.want_opcode);
        EXPECT_EQ(icp_get16(packet.data(), ICP_OFF_LENGTH), length);
        /* the request number and the sender stay as received */
        EXPECT_EQ(icp_get32(packet.data(), ICP_OFF_NUMBER), icp_get32(c.packet.data(), 4));
        EXPECT_EQ(icp_get32(packet.data(), ICP_OFF_SENDER), icp_get32(c.packet.data(), 16));
        if (c.want_url == nullptr) {
            EXPECT_EQ(length, ICP_HEADER_SIZE);
        } else {
            /* the requester address is gone: the URL follows the header */
            EXPECT_EQ(length, in_length - 4);
            EXPECT_STREQ(reinterpret_cast<const char *>(&packet[20]), c.want_url);
        }
        EXPECT_NE(log_text().find(c.want_log), std::string::npos);
    }
    /* looked up by the URL as the cache keeps it: scheme, host and port */
    EXPECT_EQ(looked_up, (std::set<std::string>{"http://held.example:80/a",
                                                 "http://other.example:80/b"}));
}

int
udp_socket(struct sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(addr), sizeof *addr), 0);
    socklen_t len = sizeof *addr;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(addr), &len);
    return fd;
}

/* Each datagram is taken on its own: one shorter than its declared length
 * is refused, and the next is not appended to it. */
TEST_F(IcpTest, DatagramsAreReceivedOneAtATime)
{
    struct sockaddr_in to_addr, from_addr;
    int receiver = udp_socket(&to_addr);
    int sender = udp_socket(&from_addr);
    std::vector<uint8_t> whole = query("http://example.com/whole", ICP_OP_QUERY, 5);
    std::vector<uint8_t> first_half(whole.begin(), whole.begin() + 30);
    std::vector<uint8_t> second_half(whole.begin() + 30, whole.end());
    std::vector<uint8_t> too_short = whole;
    icp_put16(too_short.data(), ICP_OFF_LENGTH, 12);
    for (const auto *datagram : {&first_half, &second_half, &too_short, &whole})
        ASSERT_EQ(sendto(sender, datagram->data(), datagram->size(), 0,
                         reinterpret_cast<struct sockaddr *>(&to_addr), sizeof to_addr),
                  static_cast<ssize_t>(datagram->size()));

    std::vector<uint8_t> packet(ICP_PACKET_MAX);
    struct sockaddr_in from;
    std::vector<ssize_t> results;
    for (int i = 0; i < 4; i++) {
        /* loopback datagrams are queued by the time sendto returns */
        results.push_back(icp_packet_receive(receiver, &from, packet.data()));
    }
    EXPECT_EQ(results, (std::vector<ssize_t>{-1, -1, -1, static_cast<ssize_t>(whole.size())}));
    EXPECT_EQ(from.sin_port, from_addr.sin_port);
    EXPECT_EQ(icp_get32(packet.data(), ICP_OFF_NUMBER), 5u);
    EXPECT_NE(log_text().find("ICP packet too short"), std::string::npos);
    /* nothing is left to read */
    EXPECT_EQ(icp_packet_receive(receiver, &from, packet.data()), -1);

    /* What is sent is the declared length, whatever the buffer holds. */
    packet.assign(ICP_PACKET_MAX, 0);
    icp_put16(packet.data(), ICP_OFF_LENGTH, 20);
    EXPECT_EQ(icp_packet_send(sender, &to_addr, packet.data()), 0);
    std::vector<uint8_t> raw(100);
    EXPECT_EQ(recv(receiver, raw.data(), raw.size(), 0), 20);
    close(receiver);
    close(sender);
}

} // namespace
