/*
 * headerfilter.h - the "header-filtering" section: the header filter:
 * which header lines requests and responses keep. For now it holds its
 * configuration only (global options and Items as loaded); its rules are not
 * evaluated yet.
 */
#pragma once

#include "section.h"

/* HeaderSection - "header-filtering"; update() compiles nothing yet. */
class HeaderSection : public Section
{
  public:
    HeaderSection();
    void update() override;
};

extern HeaderSection *header_section;
