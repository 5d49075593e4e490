/*
 * icap.h - the "icap" section: the ICAP client: servers and the messages
 * sent to them. For now it holds its configuration only (global options and
 * Items as loaded); its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* ICAPSection - "icap"; update() compiles nothing yet. */
class ICAPSection : public Section
{
  public:
    ICAPSection();
    void update() override;
};

extern ICAPSection *icap_section;
