/*
 * kerberos_test.cpp - what the Negotiate handshake makes of a client token
 * before the GSS-API sees it, and the error check of GSS-API statuses. The
 * handshake itself runs against a real KDC through the real binary
 * (tests/integration/test_sso.py).
 */
#include "kerberos.h"

#include <vector>

#include <gssapi/gssapi.h>
#include <gtest/gtest.h>

namespace
{

// ntlm_type is the expected message type, checked only when kind is KERBEROS_TOKEN_NTLM.
struct TokenCase {
    const char *what;
    std::vector<unsigned char> token;
    int kind;
    int ntlm_type; /* with KERBEROS_TOKEN_NTLM */
};

// Besides well-formed tokens, the table holds truncated and empty inputs, each of which is
// expected to come out as KERBEROS_TOKEN_BARE.
const std::vector<TokenCase> token_cases = {
    {"SPNEGO NegTokenInit, short length",
     {0x60, 0x20, 0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02, 0xa0, 0x16},
     KERBEROS_TOKEN_SPNEGO,
     0},
    {"SPNEGO NegTokenInit, two-byte length",
     {0x60, 0x82, 0x02, 0x10, 0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02, 0xa0},
     KERBEROS_TOKEN_SPNEGO,
     0},
    {"SPNEGO NegTokenResp of a later step", {0xa1, 0x14, 0x30, 0x12}, KERBEROS_TOKEN_SPNEGO, 0},
    {"bare Kerberos AP-REQ (krb5 OID)",
     {0x60, 0x82, 0x02, 0x10, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02},
     KERBEROS_TOKEN_BARE,
     0},
    {"NTLM negotiate message",
     {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0},
     KERBEROS_TOKEN_NTLM,
     1},
    {"NTLM authenticate message",
     {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0},
     KERBEROS_TOKEN_NTLM,
     3},
    {"NTLM signature alone is no message",
     {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0},
     KERBEROS_TOKEN_BARE,
     0},
    {"application tag cut short", {0x60}, KERBEROS_TOKEN_BARE, 0},
    {"OID cut short", {0x60, 0x20, 0x06, 0x06, 0x2b, 0x06}, KERBEROS_TOKEN_BARE, 0},
    {"long length running past the token", {0x60, 0x84, 0x06, 0x06}, KERBEROS_TOKEN_BARE, 0},
    {"empty", {}, KERBEROS_TOKEN_BARE, 0},
};

TEST(KerberosToken, Kind)
{
    for (const TokenCase &c : token_cases) {
        SCOPED_TRACE(c.what);
        // The -1 sentinel lets the check below require that ntlm_type stays untouched for every
        // kind other than NTLM.
        int ntlm_type = -1;
        EXPECT_EQ(kerberos_token_kind(c.token.data(), c.token.size(), &ntlm_type), c.kind);
        EXPECT_EQ(ntlm_type, c.kind == KERBEROS_TOKEN_NTLM ? c.ntlm_type : -1);
    }
}

// Success and continue-needed return 0; a defective token and an inaccessible-read calling error
// both return 1, with the minor status 0 in all four calls.
TEST(KerberosStatus, OnlyCallingAndRoutineErrorsCount)
{
    EXPECT_EQ(check_gss_err(GSS_S_COMPLETE, 0, "x()", 1), 0);
    EXPECT_EQ(check_gss_err(GSS_S_CONTINUE_NEEDED, 0, "x()", 2), 0);
    EXPECT_EQ(check_gss_err(GSS_S_DEFECTIVE_TOKEN, 0, "gss_accept_sec_context()", 3), 1);
    EXPECT_EQ(check_gss_err(GSS_S_CALL_INACCESSIBLE_READ, 0, "y()", 4), 1);
}

} // namespace
