/*
 * fprot_test.cpp - the F-Prot client: the option text of each scan option,
 * the request target, the XML answer (DOCTYPE blocks, verdicts, names,
 * malformed answers), and whole exchanges with a scripted daemon: the walk
 * over the five ports, the temporary file the daemon is pointed at (there
 * while it is asked, gone after), a virus and its record, a daemon that
 * answers nonsense or is nowhere.
 */
#include "fprot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection.h"
#include "filebuf.h"
#include "scan_fixture.h"
#include "sectionfile.h"
#include "stages.h"
#include "test_peer.h"
#include "test_util.h"

namespace
{

// Each case gives the option text in a fixed order (archive, packed, ai, noheur, nomacro,
// onlymacro), whatever order the bits were ORed in. The archive option alone carries the depth,
// and every option ends in %20, a URL-encoded space.
TEST(FprotOptionsTest, EachOptionInItsPlace)
{
    struct {
        int options, depth;
        const char *text;
    } cases[] = {
        {0, 5, ""},
        {FPROT_OPT_ARCHIVE, 5, "-archive=5%20"},
        {FPROT_OPT_PACKED, 5, "-packed%20"},
        {FPROT_OPT_AI | FPROT_OPT_NOHEUR, 0, "-ai%20-noheur%20"},
        {FPROT_OPT_ONLYMACRO | FPROT_OPT_NOMACRO | FPROT_OPT_ARCHIVE, 12,
         "-archive=12%20-nomacro%20-onlymacro%20"},
        {0x3F, 1, "-archive=1%20-packed%20-ai%20-noheur%20-nomacro%20-onlymacro%20"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fprot_options(c.options, c.depth), c.text) << c.options;
    // The target is the path, then '?', then the option text, with -remote-dtd%20 always added
    // last, even when the option text is empty.
    EXPECT_EQ(fprot_target("/tmp/f", ""), "/tmp/f?-remote-dtd%20");
    EXPECT_EQ(fprot_target("/tmp/f", "-ai%20"), "/tmp/f?-ai%20-remote-dtd%20");
}

// A DOCTYPE with an internal subset in brackets; the parser has to skip the whole block, brackets
// included, before it reaches the root element.
const char DOCTYPE[] = "<!DOCTYPE fprot-results [ <!ELEMENT summary (#PCDATA)> ]>";

TEST(FprotResultTest, VerdictsAndNames)
{
    struct {
        const char *name;
        std::string xml;
        int result;
        const char *virus;
    } cases[] = {
        {"clean", "<fprot-results><summary>clean</summary></fprot-results>", FPROT_RESULT_CLEAN,
         ""},
        {"infected with a name",
         "<fprot-results><summary>infected</summary><detected><name>EICAR_Test_File</name>"
         "</detected></fprot-results>",
         FPROT_RESULT_INFECTED, "EICAR_Test_File"},
        {"any case", "<fprot-results><summary>InFeCtEd</summary></fprot-results>",
         FPROT_RESULT_INFECTED, ""},
        {"a DOCTYPE block dropped",
         std::string("<?xml version=\"1.0\"?>\n") + DOCTYPE +
             "<fprot-results><summary>infected</summary><detected><name>W32/X</name>"
             "</detected></fprot-results>",
         FPROT_RESULT_INFECTED, "W32/X"},
        {"a lower-case doctype dropped",
         "<!doctype x [ ]><fprot-results><summary>clean</summary></fprot-results>",
         FPROT_RESULT_CLEAN, ""},
        {"no summary", "<fprot-results><detected/></fprot-results>", FPROT_RESULT_BAD, ""},
        {"other root", "<results><summary>infected</summary></results>", FPROT_RESULT_BAD, ""},
        {"not XML", "HTTP error page", FPROT_RESULT_BAD, ""},
        {"empty", "", FPROT_RESULT_BAD, ""},
    };
    for (const auto &c : cases) {
        // Starting from "unset" shows that an infected answer without a name overwrites the name
        // with an empty string rather than leaving it alone; the name is only checked for infected
        // verdicts.
        std::string virus = "unset";
        EXPECT_EQ(fprot_result_parse(c.xml, &virus), c.result) << c.name;
        if (c.result == FPROT_RESULT_INFECTED) {
            EXPECT_EQ(virus, c.virus) << c.name;
        }
    }
}

/*------------------------------------------------- scripted exchanges ---*/
using test_peer::Server;

FProtSection *
section()
{
    return scan_fixture::built_section(&fprot_section);
}

// Holds the write lock while it sets the fields and calls update(). It replaces the rule list with
// a single rule that carries the depth in field 4 and the option bits in field 5, so each test
// decides the option text in the target.
void
section_set(int port_first, int options, int depth)
{
    FProtSection *s = section();
    s->write_lock();
    s->fields[0].number = 1;
    s->fields[1].text = "";
    s->port_first = port_first;
    Subsection &sub = s->subsections.front();
    sub.items.clear();
    FieldVector &f = test_util::rule_add(sub, true, 2, "");
    f[3].text = "";
    f[4].number = depth;
    f[5].number = options;
    s->update();
    s->unlock();
}

/* A daemon that records the target it was asked for and what the file held
 * then, and answers <xml>. */
Server::Script
daemon_script(std::string xml)
{
    // The request line is split by position: for "XXX /tmp/a?-ai%20 HTTP/1.0" the first space is
    // at index 3, so the path runs from index 4 up to the '?', which gives "/tmp/a".
    return [xml](Server &self, int fd, int) {
        std::string head = test_peer::read_head(fd);
        std::string line = head.substr(0, head.find("\r\n"));
        self.record(line);
        size_t start = line.find(' ') + 1;
        std::string path = line.substr(start, line.find('?') - start);
        struct stat st;
        // Only the permission bits are compared, so a file with mode 0600 reads as private. The
        // file is read while the request is being answered, which shows it exists during the
        // exchange.
        bool is_private = stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
        self.record(std::string(is_private ? "0600:" : "not private:") +
                    test_util::read_file(path));
        test_peer::write_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + xml);
    };
}

class FprotExchangeTest : public scan_fixture::ExchangeTest<fprot_respcheck>
{
  protected:
    void SetUp() override
    {
        // section() runs after the base SetUp so that the F-Prot section is built before any test
        // changes it.
        ExchangeTest::SetUp();
        section();
    }
};

TEST_F(FprotExchangeTest, WalksThePortsToTheDaemonAndRemovesTheFile)
{
    Server daemon(daemon_script("<fprot-results><summary>clean</summary></fprot-results>"));
    /* Nothing listens on the two ports below the daemon's. */
    section_set(daemon.port() - 2, FPROT_OPT_ARCHIVE | FPROT_OPT_AI, 3);
    // The scan must pass the two closed ports and reach the daemon on the third; a clean verdict
    // returns OK and marks the connection clean.
    EXPECT_EQ(scan("clean body"), StageResult::OK);
    EXPECT_TRUE(scanner_marks_clean(conn));
    daemon.stop();
    std::vector<std::string> got = daemon.records();
    // Two records means exactly one request reached the daemon: one for its request line and one
    // for the file mode and contents.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "0600:clean body");
    // Only the end is compared because the temporary file's name varies; depth 3 shows up as
    // -archive=3, and ai follows archive as the option order requires.
    std::string want_end = "?-archive=3%20-ai%20-remote-dtd%20 HTTP/1.0";
    ASSERT_GT(got[0].size(), want_end.size());
    EXPECT_EQ(got[0].compare(got[0].size() - want_end.size(), want_end.size(), want_end), 0)
        << got[0];
    // Four characters are skipped before the path, the same split the daemon script uses; once the
    // scan is over the file must no longer exist.
    std::string path = got[0].substr(4, got[0].find('?') - 4);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " left behind";
}

TEST_F(FprotExchangeTest, InfectedAnswerBlocksWithTheName)
{
    Server daemon(daemon_script("<fprot-results><summary>infected</summary><detected>"
                                "<name>EICAR_Test_File</name></detected></fprot-results>"));
    section_set(daemon.port(), 0, 0);
    // DONE ends the response as blocked, with status 403 logged against the f-prot filter and the
    // virus name both as the reason and as VIRUSNAME.
    EXPECT_EQ(scan("X5O!P"), StageResult::DONE);
    EXPECT_EQ(conn->variables["AVSCANNER"], "F-Prot");
    EXPECT_EQ(conn->variables["VIRUSNAME"], "EICAR_Test_File");
    EXPECT_EQ(conn->log.filter_name, "f-prot");
    EXPECT_EQ(conn->log.reason, "EICAR_Test_File");
    EXPECT_EQ(conn->log.status, 403);
}

TEST_F(FprotExchangeTest, UnnamedVirusIsUnknown)
{
    // An infected verdict with no name still blocks, but VIRUSNAME is not set and the logged
    // reason becomes "unknown".
    Server daemon(daemon_script("<fprot-results><summary>infected</summary></fprot-results>"));
    section_set(daemon.port(), 0, 0);
    EXPECT_EQ(scan("X5O!P"), StageResult::DONE);
    EXPECT_EQ(conn->variables.count("VIRUSNAME"), 0u);
    EXPECT_EQ(conn->log.reason, "unknown");
}

TEST_F(FprotExchangeTest, NonsenseOrNoDaemonPassesUnmarked)
{
    {
        // An answer that is not F-Prot XML lets the body through (OK) without marking it clean.
        Server daemon(daemon_script("<html>busy</html>"));
        section_set(daemon.port(), 0, 0);
        EXPECT_EQ(scan("body"), StageResult::OK);
        EXPECT_FALSE(scanner_marks_clean(conn));
    }
    CONNECTION_T *other = connection_new();
    int port = 0;
    // Closing the listener at once leaves a port number that nothing is listening on.
    close(test_peer::listen_local(&port));
    section_set(port, 0, 0);
    Filebuf body;
    body.Add("body", 4);
    // Here the check is called directly, on a fresh connection and a Filebuf holding the body;
    // with no daemon reachable it still returns OK and leaves the connection unmarked.
    EXPECT_EQ(fprot_respcheck(other, &body), StageResult::OK);
    EXPECT_FALSE(scanner_marks_clean(other));
    connection_free(other);
}

} // namespace
