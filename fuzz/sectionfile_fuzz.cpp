/*
 * sectionfile_fuzz.cpp - libFuzzer target for the XML reader shared by the
 * section file and the configuration: the file read into a document, and
 * the error text a file that is not well-formed gets.
 *
 * Checks that a file is refused exactly when a reason is given (the start-up
 * messages name it), and that the reason ends with the line and column the
 * parser stopped at.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tinyxml.h>

#include "fuzz_util.h"
#include "sectionfile.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = fuzz_scratch_dir() + "/section.xml";
    fuzz_write_file(path, data, size);

    TiXmlDocument doc;
    std::string error;
    bool is_read = sectionfile_xml_read(&doc, path.c_str(), &error);
    fuzz_check(is_read == error.empty(), "a refusal without its reason, or a reason without one");
    if (is_read) {
        fuzz_check(!doc.Error(), "a document read in with an error");
        return 0;
    }
    /* the start-up message names where the file went wrong */
    std::string where =
        " at line " + std::to_string(doc.ErrorRow()) + ", column " + std::to_string(doc.ErrorCol());
    if (doc.ErrorRow() > 0)
        fuzz_check(error.size() >= where.size() &&
                       error.compare(error.size() - where.size(), where.size(), where) == 0,
                   "the reason does not say where");
    return 0;
}
