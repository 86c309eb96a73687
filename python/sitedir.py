"""Prints the interpreter's site directory under a prefix, relative to it (for CMake).

The first of the interpreter's own site directories that lies under the prefix: Debian's
lib/python3/dist-packages for /usr, lib/python3.X/dist-packages for /usr/local. Under any
other prefix, the standard layout lib/python3.X/site-packages.

    python3 sitedir.py PREFIX
"""

import os
import site
import sys
import sysconfig


def main() -> int:
    prefix = os.path.normpath(sys.argv[1])
    for path in site.getsitepackages():
        relative = os.path.relpath(os.path.normpath(path), prefix)
        if relative.startswith("lib" + os.sep) and not relative.startswith(".."):
            print(relative)
            return 0
    purelib = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(purelib, prefix))
    return 0


if __name__ == "__main__":
    sys.exit(main())
