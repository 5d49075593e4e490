/*
 * icap_fuzz.cpp - libFuzzer target for an ICAP server's answer: the header
 * block cut by the block finder and parsed with its folded lines joined,
 * the "Encapsulated" offsets, and the encapsulated HTTP headers read in the
 * order and lengths the offsets give, as the ICAP client reads them.
 *
 * Checks that a part's length is either unknown or positive, that an
 * encapsulated header is never read past the bytes that came, and that the
 * records parsed from the parts keep the parser's framing promises.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../modules/icap/icap.h"
#include "fuzz_util.h"
#include "header.h"

static void
fuzz_check_record(const HEADER *hdr)
{
    fuzz_check(!(hdr->chunked && (hdr->flags & HEADER_FL_LENGTH)), "chunked with a length");
    fuzz_check((hdr->flags & HEADER_FL_LENGTH) == 0 || hdr->content_length >= 0, "negative length");
}

/* One encapsulated header at <*at> of <stream>, read as the client does:
 * <length> bytes, or for a response of unknown length up to its empty line.
 * Returns false when the client would give up. */
static bool
fuzz_part(const std::string &stream, size_t *at, bool is_request, int length)
{
    fuzz_check(length == -1 || length > 0, "part length zero or below -1");
    HEADER *hdr = nullptr;
    int result = HEADER_OK;
    if (length > 0 && static_cast<size_t>(length) <= HEADER_BLOCK_MAX) {
        if (stream.size() - *at < static_cast<size_t>(length))
            return false;
        std::string text = stream.substr(*at, length);
        *at += length;
        hdr = is_request ? http_header_parse_request(text.data(), text.size(), &result)
                         : http_header_parse_response(text.data(), text.size(), &result);
    } else if (length < 0 && !is_request) {
        size_t start = 0, end = 0;
        if (header_block_find(stream.data() + *at, stream.size() - *at, 1, &start, &end) !=
            HEADER_BLOCK_COMPLETE)
            return false;
        fuzz_check(end <= stream.size() - *at, "block past the bytes that came");
        hdr = icap_answer_parse(stream.data() + *at + start, end - start, &result);
        *at += end;
    } else {
        return false;
    }
    fuzz_check((hdr != nullptr) == (result == HEADER_OK), "result and record disagree");
    if (hdr == nullptr)
        return false;
    fuzz_check_record(hdr);
    http_header_free(hdr);
    return true;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string stream(reinterpret_cast<const char *>(data), size);
    size_t start = 0, end = 0;
    if (header_block_find(stream.data(), stream.size(), 1, &start, &end) != HEADER_BLOCK_COMPLETE)
        return 0;
    fuzz_check(start < end && end <= size, "block bounds");
    int result = HEADER_OK;
    HEADER *answer = icap_answer_parse(stream.data() + start, end - start, &result);
    fuzz_check((answer != nullptr) == (result == HEADER_OK), "result and record disagree");
    if (answer == nullptr)
        return 0;
    fuzz_check(answer->code >= 100 && answer->code <= 999, "status code");

    ICAPOffsets offsets = ICAPSection::encapsulation_parse(answer->encapsulated);
    if (answer->encapsulated != nullptr) {
        size_t at = end;
        bool is_request_first =
            offsets.req_hdr >= 0 && (offsets.res_hdr < 0 || offsets.req_hdr < offsets.res_hdr);
        for (int part = 0; part < 2; part++) {
            bool is_request = (part == 0) == is_request_first;
            int offset = is_request ? offsets.req_hdr : offsets.res_hdr;
            if (offset < 0)
                continue;
            if (!fuzz_part(stream, &at, is_request, icap_part_length(offsets, offset)))
                break;
        }
    } else {
        fuzz_check(offsets.req_hdr == -1 && offsets.res_hdr == -1 && offsets.req_body == -1 &&
                       offsets.res_body == -1 && offsets.null_body == -1,
                   "offsets without an Encapsulated line");
    }
    http_header_free(answer);
    return 0;
}
