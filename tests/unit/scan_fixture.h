/*
 * scan_fixture.h - what the scanner clients' tests share: the section built
 * once from the real section file, a connection and a scratch directory for
 * each exchange test, and a blocking line reader for scripted daemons.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "connection.h"
#include "filebuf.h"
#include "sectionfile.h"
#include "test_peer.h"
#include "test_util.h"

namespace scan_fixture
{

/* built_section() - the section of type S made once, as the proxy makes it,
 * and stored in its global <*global> too. */
template <typename S>
S *
built_section(S **global)
{
    return test_util::section_build(*global);
}

/* read_line() - bytes up to and including the next line feed (fewer when the
 * stream ends or stays silent). */
inline std::string
read_line(int fd)
{
    std::string line;
    char c;
    while (test_peer::read_byte(fd, &c)) {
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

/* ExchangeTest - a connection and a scratch directory for each test;
 * scan() hands a body to the scanner's stage-2 processor <respcheck>. */
template <processor_fn respcheck> class ExchangeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.make());
        conn = connection_new();
    }
    void TearDown() override
    {
        connection_free(conn);
    }
    StageResult scan(const std::string &content)
    {
        Filebuf body;
        body.Add(content.data(), content.size());
        return respcheck(conn, &body);
    }
    test_util::TempDir dir;
    CONNECTION_T *conn = nullptr;
};

} // namespace scan_fixture
