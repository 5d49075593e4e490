"""The include check on small trees of its own: each case lays out a few
modules, their includes and a floor table, and says which faults the check
must report (by a piece of each line) or that it reports none."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

FLOORS = "base: log mem\nlow: url\nhigh: cache\n"

CASES = [
    ("a tree that keeps its floors",
     {"cache.cpp": ["cache.h", "url.h", "log.h"], "url.h": ["mem.h"], "log.h": [], "mem.h": []},
     FLOORS, "", []),
    ("an include of a higher floor",
     {"cache.cpp": [], "url.cpp": ["cache.h"], "log.h": [], "mem.h": []},
     FLOORS, "", ["src/url.cpp:1: url (low) includes cache (high), a higher floor"]),
    ("a circle on one floor",
     {"cache.cpp": ["url.h"], "url.cpp": ["cache.h"], "log.h": [], "mem.h": []},
     "base: log mem\nmid: url cache\n", "", ["floor mid: these include each other in a circle: cache url"]),
    ("a circle on the base floor is allowed",
     {"log.cpp": ["mem.h"], "mem.cpp": ["log.h"], "url.h": [], "cache.h": []},
     FLOORS, "", []),
    ("a module without a floor",
     {"cache.cpp": [], "url.cpp": [], "log.h": [], "mem.h": [], "dns.cpp": []},
     FLOORS, "", ["module dns has no floor"]),
    ("a floor entry without a file",
     {"cache.cpp": [], "log.h": [], "mem.h": []},
     FLOORS, "", ["url names no file"]),
    ("a module listed twice",
     {"cache.cpp": [], "url.cpp": [], "log.h": [], "mem.h": []},
     FLOORS + "top: url\n", "", ["url is listed twice"]),
    ("a listed fault is tolerated",
     {"cache.cpp": [], "url.cpp": ["cache.h"], "log.h": [], "mem.h": []},
     FLOORS, "url -> cache\n", []),
    ("a listed fault that is gone must leave the list",
     {"cache.cpp": [], "url.cpp": [], "log.h": [], "mem.h": []},
     FLOORS, "url -> cache\n", ["'url -> cache' no longer happens"]),
]


def lay_out(root, files, floors, known):
    for folder in ("src", "modules/icap", "tests/layering"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    for name, includes in files.items():
        with open(os.path.join(root, "src", name), "w", encoding="utf-8") as out:
            out.writelines(f'#include "{target}"\n' for target in includes)
    with open(os.path.join(root, "tests", "layering", "floors.txt"), "w", encoding="utf-8") as out:
        out.write(floors)
    with open(os.path.join(root, "tests", "layering", "known_faults.txt"), "w",
              encoding="utf-8") as out:
        out.write(known)


@pytest.mark.parametrize("name,files,floors,known,want", CASES, ids=[c[0] for c in CASES])
def test_the_check_reports_exactly_the_faults_of_the_tree(tmp_path, name, files, floors, known,
                                                          want):
    root = str(tmp_path)
    lay_out(root, files, floors, known)
    layering = os.path.join(root, "tests", "layering")
    errors = check_includes.check(root, os.path.join(layering, "floors.txt"),
                                  os.path.join(layering, "known_faults.txt"))
    assert len(errors) == len(want), errors
    for piece in want:
        assert any(piece in error for error in errors), (piece, errors)


def test_the_exit_status_says_whether_the_tree_is_sound(tmp_path):
    faulty, sound = str(tmp_path / "faulty"), str(tmp_path / "sound")
    lay_out(faulty, {"cache.cpp": [], "url.cpp": ["cache.h"], "log.h": [], "mem.h": []}, FLOORS, "")
    lay_out(sound, {"cache.cpp": ["url.h"], "url.cpp": [], "log.h": [], "mem.h": []}, FLOORS, "")
    assert check_includes.main(["check_includes.py", faulty]) == 1
    assert check_includes.main(["check_includes.py", sound]) == 0
