#!/usr/bin/python3
"""A folder as a slow network share or FUSE mount shows it: a read-only passthrough of
SOURCE at MOUNTPOINT in which every stat (getattr) and every open waits DELAY seconds.
For trying the program on a slow folder by hand; needs Debian's python3-fuse and fuse3
(scripts/install-deps.sh slowfs).

    scripts/slowfs.py SOURCE MOUNTPOINT DELAY      (unmount: fusermount -u MOUNTPOINT)
"""
import errno
import os
import sys
import time

import fuse

fuse.fuse_python_api = (0, 2)


class SlowPassthrough(fuse.Fuse):
    def __init__(self, source, delay, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.source = source
        self.delay = delay

    def real(self, path):
        return os.path.join(self.source, path.lstrip("/"))

    def getattr(self, path):
        if path != "/":
            time.sleep(self.delay)
        try:
            return os.lstat(self.real(path))
        except OSError as error:
            return -error.errno

    def readdir(self, path, offset):
        for name in [".", ".."] + os.listdir(self.real(path)):
            yield fuse.Direntry(name)

    def open(self, path, flags):
        time.sleep(self.delay)
        if flags & (os.O_WRONLY | os.O_RDWR):
            return -errno.EROFS
        return 0

    def read(self, path, size, offset):
        with open(self.real(path), "rb") as file:
            file.seek(offset)
            return file.read(size)


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    source, mountpoint, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
    server = SlowPassthrough(os.path.abspath(source), delay, version="slowfs", usage=__doc__)
    server.multithreaded = True
    server.fuse_args.mountpoint = mountpoint
    server.fuse_args.add("ro")
    server.main()


main()
