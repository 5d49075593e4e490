/*
 * kaspersky_test.cpp - the Kaspersky client: the reply lines and the
 * verdict they come to (progress, the name line, clean, infected, an
 * unknown code, an early end), and whole exchanges with a scripted daemon
 * on a Unix socket: the SCAN line with the temporary file (there and
 * private while asked, gone after), QUIT, a virus and its record, and a
 * daemon that is not there.
 */
#include "kaspersky.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

TEST(KasperskyRepliesTest, LinesComeToAVerdict)
{
    // Each case is fed to the client as raw reply bytes; a null virus marks the overlong-name
    // case, whose expected name is built below instead of listed, and the name is checked only for
    // infected verdicts.
    struct {
        const char *name;
        std::string lines;
        int outcome;
        const char *virus;
    } cases[] = {
        {"clean", "201 scanning\r\n220 File is clean\r\n", SCAN_CLEAN, ""},
        {"infected with a name", "201 x\r\n322 EICAR-Test-File /tmp/f\r\n230 infected\r\n",
         SCAN_INFECTED, "EICAR-Test-File"},
        {"only progress, then infected", "201 a\r\n201 b\r\n230 infected\r\n", SCAN_INFECTED, ""},
        {"every progress code", "201 a\r\n321 b\r\n325 c\r\n220 ok\r\n", SCAN_CLEAN, ""},
        {"the last name line counts", "322 First x\r\n322 Second y\r\n230 z\r\n", SCAN_INFECTED,
         "Second"},
        {"name kept to 128 bytes", "322 " + std::string(200, 'n') + "\r\n230 z\r\n", SCAN_INFECTED,
         nullptr},
        {"unknown code", "201 a\r\n500 what\r\n230 z\r\n", SCAN_FAILED, ""},
        {"the end before a verdict", "201 a\r\n", SCAN_FAILED, ""},
        {"nothing", "", SCAN_FAILED, ""},
    };
    // Each case gets its own connected pair, so one case's leftover bytes or end of stream cannot
    // reach the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int a = -1, b = -1;
        ASSERT_TRUE(test_peer::tcp_pair(&a, &b));
        ScanConn daemon(a);
        // The empty case writes nothing, so the client sees only the end of stream from the
        // shutdown that follows.
        ASSERT_TRUE(c.lines.empty() || test_peer::write_all(b, c.lines));
        // Half-closing the writing side makes the client's reads end after the scripted lines
        // instead of waiting, which is how "the end before a verdict" and "nothing" come to
        // SCAN_FAILED.
        shutdown(b, SHUT_WR);
        // The "unset" sentinel shows whether the client wrote a name; "only progress, then
        // infected" expects it replaced by an empty string.
        std::string name = "unset";
        EXPECT_EQ(kaspersky_replies(&daemon, &name), c.outcome);
        // With the 200-byte name, the expected result is exactly KASPERSKY_NAME_MAX 'n' bytes, so
        // the client must cut the name rather than refuse it.
        if (c.virus != nullptr && c.outcome == SCAN_INFECTED) {
            EXPECT_EQ(name, c.virus);
        } else if (c.virus == nullptr) {
            EXPECT_EQ(name, std::string(KASPERSKY_NAME_MAX, 'n'));
        }
        close(b);
    }
}

/*------------------------------------------------- scripted exchanges ---*/
KasperskySection *
section()
{
    return scan_fixture::built_section(&kaspersky_section);
}

// Under the write lock, sets the section's first three fields, with the socket path in the third,
// and replaces any items left by earlier tests with exactly one item whose first field is 1;
// update() runs before unlock.
void
section_set(const std::string &socket_path)
{
    KasperskySection *s = section();
    s->write_lock();
    s->fields[0].number = 1;
    s->fields[1].text = "";
    s->fields[2].text = socket_path;
    Subsection &sub = s->subsections.front();
    sub.items.clear();
    sub.items.emplace_back(sub);
    sub.items.back().fields[0].number = 1;
    s->update();
    s->unlock();
}

/* A daemon on the Unix socket <path> for one connection: records the SCAN
 * line, what the file held (and whether it was private) and the file's
 * path, answers <reply>, then records the next line, or with <linger> false
 * closes at once. */
class UnixDaemon
{
  public:
    // The socket is bound and listening before the thread starts, so a client connecting right
    // after construction finds it; ok_ is false if either bind or listen fails.
    UnixDaemon(const std::string &path, std::string reply, bool linger = true) : path_(path)
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sun = {};
        sun.sun_family = AF_UNIX;
        // snprintf cuts a path longer than sun_path instead of overflowing it.
        snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
        ok_ = bind(listener_, reinterpret_cast<struct sockaddr *>(&sun), sizeof sun) == 0 &&
              listen(listener_, 4) == 0;
        thread_ = std::thread([this, reply, linger] {
            struct pollfd p = {listener_, POLLIN, 0};
            // If no client connects within WAIT_MS, the thread ends with records empty, so join()
            // cannot hang.
            if (poll(&p, 1, test_peer::WAIT_MS) != 1)
                return;
            int fd = accept(listener_, nullptr, nullptr);
            std::string line = scan_fixture::read_line(fd);
            records.push_back(line);
            // The file path is the text after the last space with the CR and LF dropped, e.g.
            // "SCAN opts /d/f\r\n" gives "/d/f".
            std::string file = line.substr(line.rfind(' ') + 1);
            file = file.substr(0, file.find('\r'));
            struct stat st;
            // The file counts as private only if stat succeeds and the permission bits are exactly
            // 0600, checked while the client still waits for the reply.
            bool is_private = stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
            // Records come in a fixed order: the SCAN line, mode and content, the path, then the
            // next line if lingering.
            records.push_back(std::string(is_private ? "0600:" : "not private:") +
                              test_util::read_file(file));
            records.push_back(file);
            test_peer::write_all(fd, reply);
            // Without linger, the connection closes right after the reply, so a reply with no
            // verdict ends the exchange early.
            if (linger)
                records.push_back(scan_fixture::read_line(fd));
            close(fd);
        });
    }
    // The thread is joined before the listener it polls is closed, and the socket path is unlinked
    // so a later test can bind the same name.
    ~UnixDaemon()
    {
        join();
        close(listener_);
        unlink(path_.c_str());
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    bool ok() const
    {
        return ok_;
    }
    // records is written only by the daemon thread; read it only after join().
    std::vector<std::string> records;

  private:
    std::string path_;
    int listener_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

class KasperskyExchangeTest : public scan_fixture::ExchangeTest<kaspersky_respcheck>
{
  protected:
    void SetUp() override
    {
        ExchangeTest::SetUp();
        section();
    }
};

TEST_F(KasperskyExchangeTest, ScanLineQuitAndTheFileGoneAfter)
{
    UnixDaemon daemon(dir.file("kav.sock"), "201 scanning\r\n220 clean\r\n");
    ASSERT_TRUE(daemon.ok());
    section_set(dir.file("kav.sock"));
    EXPECT_EQ(scan("clean body"), StageResult::OK);
    EXPECT_TRUE(scanner_marks_clean(conn));
    // Joining first makes all four records complete before they are compared.
    daemon.join();
    ASSERT_EQ(daemon.records.size(), 4u);
    // The SCAN line must name the same path the daemon then inspected.
    EXPECT_EQ(daemon.records[0], "SCAN xmQPRSTUWabcdefghi " + daemon.records[2] + "\r\n");
    EXPECT_EQ(daemon.records[1], "0600:clean body");
    EXPECT_EQ(daemon.records[3], "QUIT\r\n");
    // Once scanning is over, the temporary file must no longer exist.
    EXPECT_NE(access(daemon.records[2].c_str(), F_OK), 0) << "left behind";
}

TEST_F(KasperskyExchangeTest, InfectedBlocksWithTheName)
{
    UnixDaemon daemon(dir.file("kav.sock"), "322 EICAR-Test-File /x\r\n230 infected\r\n");
    ASSERT_TRUE(daemon.ok());
    section_set(dir.file("kav.sock"));
    EXPECT_EQ(scan("X5O!P"), StageResult::DONE);
    EXPECT_EQ(conn->variables["AVSCANNER"], "Kaspersky");
    EXPECT_EQ(conn->variables["VIRUSNAME"], "EICAR-Test-File");
    EXPECT_EQ(conn->log.filter_name, "Kaspersky");
    EXPECT_EQ(conn->log.reason, "EICAR-Test-File");
    EXPECT_EQ(conn->log.status, 403);
}

TEST_F(KasperskyExchangeTest, NoVerdictOrNoDaemonPassesUnmarked)
{
    {
        // The daemon answers progress only and then closes, so no verdict arrives.
        UnixDaemon daemon(dir.file("kav.sock"), "201 scanning\r\n", false);
        ASSERT_TRUE(daemon.ok());
        section_set(dir.file("kav.sock"));
        EXPECT_EQ(scan("body"), StageResult::OK);
        EXPECT_FALSE(scanner_marks_clean(conn));
    }
    CONNECTION_T *other = connection_new();
    // Nothing listens on this path, so connecting fails; the body must still pass with
    // StageResult::OK and no clean mark.
    section_set(dir.file("nobody.sock"));
    Filebuf body;
    body.Add("body", 4);
    EXPECT_EQ(kaspersky_respcheck(other, &body), StageResult::OK);
    EXPECT_FALSE(scanner_marks_clean(other));
    connection_free(other);
}

} // namespace
