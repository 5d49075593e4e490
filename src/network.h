/*
 * network.h - the "network" section: the listening addresses and ports.
 * For now it holds its configuration only (global options and Items as
 * loaded); its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* NetworkSection - "network"; update() compiles nothing yet. */
class NetworkSection : public Section
{
  public:
    NetworkSection();
    void update() override;
};

extern NetworkSection *network_section;
