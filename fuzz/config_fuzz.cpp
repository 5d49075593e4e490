/*
 * config_fuzz.cpp - libFuzzer target for the XML configuration as a running
 * proxy reloads it: every section of the daemon built from the shipped
 * section file, then the input loaded the way the "/load" page and a reload
 * do (each value checked before anything is replaced).
 *
 * Checks that a configuration that loads is saved as one that loads again
 * and saves the same values (what the interface writes must be what it
 * reads: saving what was saved gives the same bytes), and that a refusal
 * always says why.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_util.h"
#include "sectionfile.h"
#include "sections.h"
#include "xml.h"

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
    sectionfile_load(PELMORA_SOURCE_DIR "/etc/section.xml");
    sections_create();
    sectionfile_free();
    return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string dir = fuzz_scratch_dir();
    const std::string in = dir + "/in.xml", saved = dir + "/saved.xml",
                      saved_again = dir + "/saved-again.xml";
    fuzz_write_file(in, data, size);

    std::string error;
    if (config_reload(true, in, &error) == 0) {
        fuzz_check(!error.empty(), "a refusal without its reason");
        return 0;
    }
    fuzz_check(config_save(saved), "a loaded configuration is not saved");
    int loaded = config_reload(true, saved, &error);
    if (loaded == 0)
        fprintf(stderr, "config_fuzz: the saved configuration is refused: %s\n", error.c_str());
    fuzz_check(loaded == 1, "a saved configuration does not load");
    fuzz_check(config_save(saved_again), "a reloaded configuration is not saved");
    fuzz_check(fuzz_read_file(saved) == fuzz_read_file(saved_again),
               "saving what was saved changes the file");
    return 0;
}
