/*
 * forward.cpp - the "forward" section: upstream forwarding: proxies, ICP
 * peers and CARP. It holds its configuration only; its rules are not
 * evaluated yet.
 */
#include "forward.h"

ForwardSection *forward_section = nullptr;

ForwardSection::ForwardSection() : Section("forward", SECTION_LOCK_RW) {}

void
ForwardSection::update()
{
    /* No rule objects yet: the Items stay as loaded. */
}
