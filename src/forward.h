/*
 * forward.h - the "forward" section: upstream forwarding: proxies, ICP
 * peers and CARP. For now it holds its configuration only (global options and
 * Items as loaded); its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* ForwardSection - "forward"; update() compiles nothing yet. */
class ForwardSection : public Section
{
  public:
    ForwardSection();
    void update() override;
};

extern ForwardSection *forward_section;
