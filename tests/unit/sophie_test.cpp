/*
 * sophie_test.cpp - the Sophie client: reply lines and their verdicts on
 * both transports, and whole exchanges with scripted daemons: over a Unix
 * socket the path of a private temporary file (gone after); over TCP the
 * name and size line, the contents after "OK", a daemon that does not say
 * "OK"; a virus and its record; a daemon that is not there.
 */
#include "sophie.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "scan_fixture.h"
#include "sectionfile.h"
#include "test_peer.h"
#include "test_util.h"

namespace
{

TEST(SophieVerdictTest, FirstCharacterDecides)
{
    // Each row gives a raw reply, whether it came over TCP, the expected outcome and, for infected
    // rows only, the expected virus name. The "-2" rows show that the same reply is clean over the
    // Unix socket but failed over TCP, and an empty reply fails on both transports.
    struct {
        const char *reply;
        bool is_tcp;
        int outcome;
        const char *virus;
    } cases[] = {
        {"1:EICAR-Test\n", false, SCAN_INFECTED, "EICAR-Test"},
        {"1:EICAR-Test\n", true, SCAN_INFECTED, "EICAR-Test"},
        {"1:W32/Two words\r\nmore", false, SCAN_INFECTED, "W32/Two words"},
        {"1\n", false, SCAN_INFECTED, ""},
        {"0\n", false, SCAN_CLEAN, ""},
        {"0\n", true, SCAN_CLEAN, ""},
        {"-1:cannot read\n", false, SCAN_FAILED, ""},
        {"-1:cannot read\n", true, SCAN_FAILED, ""},
        {"-2\n", false, SCAN_CLEAN, ""},
        {"-2\n", true, SCAN_FAILED, ""},
        {"", false, SCAN_FAILED, ""},
        {"", true, SCAN_FAILED, ""},
    };
    for (const auto &c : cases) {
        // Seeded with "unset" so that an infected verdict which never writes the name fails the
        // check. The "1\n" row expects the name to be written as empty.
        std::string name = "unset";
        EXPECT_EQ(sophie_verdict(c.reply, c.is_tcp, &name), c.outcome)
            << c.reply << (c.is_tcp ? " tcp" : " unix");
        // A clean or failed verdict may leave the name untouched, so the name is compared only for
        // infected rows.
        if (c.outcome == SCAN_INFECTED) {
            EXPECT_EQ(name, c.virus) << c.reply;
        }
    }
}

/*------------------------------------------------- scripted exchanges ---*/
SophieSection *
section()
{
    return scan_fixture::built_section(&sophie_section);
}

// Rewrites the shared Sophie section under its write lock and calls update() before unlocking. It
// leaves exactly one subsection item, whose first field is 1. In the tests below, a socket path
// with an empty host selects the Unix daemon, and an empty path with a host and port selects TCP.
void
section_set(const std::string &socket_path, const std::string &host, int port)
{
    SophieSection *s = section();
    s->write_lock();
    s->fields[0].number = 1;
    s->fields[1].text = socket_path;
    s->fields[2].text = host;
    s->fields[3].number = port;
    s->fields[4].text = "";
    Subsection &sub = s->subsections.front();
    sub.items.clear();
    // The item is built from its parent subsection, after clear() has dropped any items left by an
    // earlier test.
    sub.items.emplace_back(sub);
    sub.items.back().fields[0].number = 1;
    s->update();
    s->unlock();
}

using scan_fixture::read_line;

// The fixture's scan() runs sophie_respcheck on the given body. SetUp builds the section once the
// base fixture is ready, so section_set() always finds it.
class SophieExchangeTest : public scan_fixture::ExchangeTest<sophie_respcheck>
{
  protected:
    void SetUp() override
    {
        ExchangeTest::SetUp();
        section();
    }
};

// The daemon thread takes one connection per scan: the first gets "0" (clean, stage OK), the
// second "1:EICAR-Test" (infected, stage DONE, status 403). For each connection it records the
// path it was sent, then the file's mode verdict and contents.
TEST_F(SophieExchangeTest, UnixDaemonReadsThePrivateFileItIsGiven)
{
    std::string path = dir.file("sophie.sock");
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    std::vector<std::string> seen;
    std::thread daemon([&] {
        for (const char *reply : {"0\n", "1:EICAR-Test\n"}) {
            // The wait is bounded, so the thread returns when the scanner never connects and
            // join() cannot hang.
            struct pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, test_peer::WAIT_MS) != 1)
                return;
            int fd = accept(listener, nullptr, nullptr);
            std::string file = read_line(fd);
            // read_line keeps the terminating newline, which is removed here to leave a bare path.
            file.pop_back();
            struct stat st;
            // Only the permission bits are compared, so the file must be 0600 exactly. The check
            // runs before the reply is written, while the scanner is still waiting and the file
            // still exists.
            bool is_private = stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
            seen.push_back(file);
            seen.push_back(std::string(is_private ? "0600:" : "not private:") +
                           test_util::read_file(file));
            test_peer::write_all(fd, reply);
            close(fd);
        }
    });
    section_set(path, "", 0);
    EXPECT_EQ(scan("clean body"), StageResult::OK);
    EXPECT_TRUE(scanner_marks_clean(conn));
    EXPECT_EQ(scan("X5O!P"), StageResult::DONE);
    // Joined before seen is read, so the vector is not touched by two threads at once.
    daemon.join();
    close(listener);
    EXPECT_EQ(conn->variables["AVSCANNER"], "Sophie");
    EXPECT_EQ(conn->variables["VIRUSNAME"], "EICAR-Test");
    EXPECT_EQ(conn->log.filter_name, "Sophie");
    EXPECT_EQ(conn->log.status, 403);
    // Two entries per connection: index 0 and 2 hold paths, index 1 and 3 hold mode plus contents.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1], "0600:clean body");
    EXPECT_EQ(seen[3], "0600:X5O!P");
    // Once each scan has returned, its temporary file must no longer exist.
    for (size_t i : {size_t(0), size_t(2)})
        EXPECT_NE(access(seen[i].c_str(), F_OK), 0) << seen[i] << " left behind";
}

/* A TCP daemon: reads the name/size line, answers <ok>, reads that many
 * bytes and answers <verdict>; records the line and the contents. */
test_peer::Server::Script
tcp_script(std::string ok, std::string verdict)
{
    // If the first reply does not begin with "OK", the daemon sends nothing more and records only
    // the line. Otherwise the size is read after the last '/'. For example, ".../1300\n" gives
    // stoul("1300\n") = 1300, so exactly 1300 bytes are read and recorded before the verdict is
    // sent.
    return [ok, verdict](test_peer::Server &self, int fd, int) {
        std::string line = read_line(fd);
        self.record(line);
        test_peer::write_all(fd, ok);
        if (ok.compare(0, 2, "OK") != 0)
            return;
        size_t slash = line.rfind('/');
        size_t size = std::stoul(line.substr(slash + 1));
        self.record(test_peer::read_exact(fd, size));
        test_peer::write_all(fd, verdict);
    };
}

TEST_F(SophieExchangeTest, TcpDaemonGetsNameSizeAndContents)
{
    // The 'X' in the middle makes a reordered or dropped chunk show up in the comparison with the
    // recorded contents.
    std::string content(1300, 'c'); /* three chunks */
    content[700] = 'X';
    test_peer::Server daemon(tcp_script("OK\n", "1:EICAR-Test\n"));
    section_set("", "127.0.0.1", daemon.port());
    EXPECT_EQ(scan(content), StageResult::DONE);
    // The server is stopped before its records are read.
    daemon.stop();
    std::vector<std::string> got = daemon.records();
    ASSERT_EQ(got.size(), 2u);
    std::string want_end = "/1300\n";
    EXPECT_EQ(got[0].compare(0, strlen(SCANNER_TEMPFILE_PREFIX), SCANNER_TEMPFILE_PREFIX), 0)
        << got[0];
    // The line must end in the body's size followed by a newline.
    EXPECT_EQ(got[0].compare(got[0].size() - want_end.size(), want_end.size(), want_end), 0);
    EXPECT_EQ(got[1], content);
    EXPECT_EQ(conn->variables["VIRUSNAME"], "EICAR-Test");
}

// Three daemons that never give a usable verdict, plus one port with no listener at all. In every
// case the check returns OK and the body is not marked clean.
TEST_F(SophieExchangeTest, TcpFailuresPassUnmarked)
{
    struct {
        const char *name;
        std::string ok, verdict;
    } cases[] = {
        {"no OK", "BUSY\n", ""},
        {"error verdict", "OK\n", "-1:no\n"},
        {"closed before the verdict", "OK\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_peer::Server daemon(tcp_script(c.ok, c.verdict));
        section_set("", "127.0.0.1", daemon.port());
        // A fresh connection per case keeps one case's marks from leaking into the next.
        CONNECTION_T *one = connection_new();
        Filebuf body;
        body.Add("body", 4);
        EXPECT_EQ(sophie_respcheck(one, &body), StageResult::OK);
        EXPECT_FALSE(scanner_marks_clean(one));
        connection_free(one);
    }
    int port = 0;
    // The port is taken from a listener that is closed at once, so the connection attempt finds
    // nothing there.
    close(test_peer::listen_local(&port));
    section_set("", "127.0.0.1", port);
    EXPECT_EQ(scan("body"), StageResult::OK);
    EXPECT_FALSE(scanner_marks_clean(conn));
}

} // namespace
