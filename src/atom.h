/*
 * atom.h - Atom, the reference count of an object that several owners share
 * (a statistics set held by an access rule and the requests it admitted, a
 * rate-limit group held by the sockets it limits).
 */
#pragma once

#include <atomic>

/*
 * Atom - a count of owners, 1 at construction (the creator's reference).
 * New() adds an owner; Delete() drops one and reports whether it was the
 * last, after which the caller destroys the object (atom_release() does both).
 * Destroying an Atom that still has owners is an assertion. The count is one
 * atomic word: taking and dropping references costs no lock and never waits.
 */
class Atom
{
  public:
    Atom() = default;
    virtual ~Atom();
    Atom(const Atom &) = delete;
    Atom &operator=(const Atom &) = delete;

    void New();
    bool Delete();
    /* The current number of owners (for display and tests). */
    unsigned Count() const;

  private:
    std::atomic<unsigned> refs{1};
};

/* atom_release() - drops one reference to <atom> and destroys it when that
 * was the last. NULL is a no-op. */
void atom_release(Atom *atom);
