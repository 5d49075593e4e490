"""A mount namespace of its own for one child process (a proxy): paths of
the machine replaced, for that child alone, by files or directories of the
test. The rest of the machine, and every other process, sees nothing of it."""
import ctypes
import os

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18


def private_paths_preexec(paths):
    """A preexec_fn that gives the child a mount namespace where each path
    of <paths> (a path of the machine -> the test's file or directory that
    takes its place) is a bind mount of the test's one. A directory that does
    not exist on the machine appears in a fresh tmpfs over its parent, which
    must exist."""
    binds = [(str(target).encode(), str(source).encode()) for target, source in paths.items()]

    def enter():
        libc = ctypes.CDLL(None, use_errno=True)

        def check(rc, what):
            if rc != 0:
                raise OSError(ctypes.get_errno(), what)
        check(libc.unshare(CLONE_NEWNS), "unshare")
        # Private first: a shared root would carry the mounts out.
        check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None),
              "mount --make-rprivate /")
        for target, source in binds:
            if not os.path.exists(target):
                parent = os.path.dirname(target)
                check(libc.mount(b"tmpfs", parent, b"tmpfs", 0, None), f"tmpfs on {parent}")
                os.mkdir(target)
            check(libc.mount(source, target, None, MS_BIND, None), f"mount --bind {target}")
    return enter
