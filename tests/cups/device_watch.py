#!/usr/bin/env python3
"""A serial device that reports whether anyone opened it: a pseudo-terminal whose other end
is of group GROUP, mode 0660, as a modem or serial port of that group would be.

    device_watch.py GROUP

Prints the device's path on the first line, then watches until its standard input ends,
and prints "opens N bytes M": how often the device was opened (inotify) and how many bytes
were written to it.
"""
import ctypes
import grp
import os
import select
import sys

IN_OPEN = 0x20


def main():
    gid = grp.getgrnam(sys.argv[1]).gr_gid
    master, slave = os.openpty()
    path = os.ttyname(slave)  # kept open: the master then never reads as hung up
    os.chown(path, 0, gid)
    os.chmod(path, 0o660)

    libc = ctypes.CDLL(None, use_errno=True)
    ino = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if ino < 0 or libc.inotify_add_watch(ino, path.encode(), IN_OPEN) < 0:
        sys.exit("device_watch: inotify: " + os.strerror(ctypes.get_errno()))
    print(path, flush=True)

    opens = written = 0
    stdin = sys.stdin.fileno()
    while True:
        ready, _, _ = select.select([stdin, ino, master], [], [])
        if ino in ready:
            # Each event is 16 bytes and the name, which a watch on a file does not carry.
            opens += len(os.read(ino, 4096)) // 16
        if master in ready:
            written += len(os.read(master, 4096))
        if stdin in ready and not os.read(stdin, 4096):
            break
    print("opens %d bytes %d" % (opens, written), flush=True)


if __name__ == "__main__":
    main()
