/*
 * atom.cpp - the shared reference count.
 *
 * DESIGN: New() is a relaxed increment (the new owner already holds a
 * reference through which it found the object); Delete() releases its
 * writes and the last owner acquires everyone's before destroying, the usual
 * pairing for reference counts.
 */
#include "atom.h"

#include "assertion.h"

Atom::~Atom()
{
    PELM_ASSERT_IN(refs.load(std::memory_order_relaxed) == 0, "~Atom");
}

void
Atom::New()
{
    refs.fetch_add(1, std::memory_order_relaxed);
}

bool
Atom::Delete()
{
    unsigned before = refs.fetch_sub(1, std::memory_order_acq_rel);
    PELM_ASSERT_IN(before > 0, "Delete");
    return before == 1;
}

unsigned
Atom::Count() const
{
    return refs.load(std::memory_order_relaxed);
}

void
atom_release(Atom *atom)
{
    if (atom != nullptr && atom->Delete())
        delete atom;
}
