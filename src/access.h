/*
 * access.h - the "access" section: access control: which clients may use
 * the proxy and how they authenticate. For now it holds its configuration
 * only (global options and Items as loaded); its rules are not evaluated yet.
 */
#pragma once

#include "section.h"

/* AccessSection - "access"; update() compiles nothing yet. */
class AccessSection : public Section
{
  public:
    AccessSection();
    void update() override;
};

extern AccessSection *access_section;
