/*
 * kaspersky.h - the "kaspersky" section: the Kaspersky virus scanner
 * client. For now it holds its configuration only (global options and Items
 * as loaded); its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* KasperskySection - "kaspersky"; update() compiles nothing yet. */
class KasperskySection : public Section
{
  public:
    KasperskySection();
    void update() override;
};

extern KasperskySection *kaspersky_section;
