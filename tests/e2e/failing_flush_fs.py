#!/usr/bin/python3
# A FUSE file system in memory whose flush (the close of a file) fails with EIO for every
# file that holds the bytes "flush-fails", as a network file system reports a write that
# failed only at the close. It has files, hard links, renames and one folder, its root.
#
#   failing_flush_fs.py MOUNT_POINT    mounts it and stays in the foreground

import errno
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class FailingFlush(Operations):
    def __init__(self):
        now = time.time()
        self.root = {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2, "st_size": 0,
                     "st_atime": now, "st_mtime": now, "st_ctime": now}
        self.nodes = {}  # A name in the root and what it holds, shared by its hard links.

    def node(self, path):
        if path == "/":
            return self.root
        found = self.nodes.get(path[1:])
        if found is None:
            raise FuseOSError(errno.ENOENT)
        return found

    def getattr(self, path, fh=None):
        found = self.node(path)
        attributes = {key: value for key, value in found.items() if key.startswith("st_")}
        if "data" in found:
            attributes["st_size"] = len(found["data"])
        return attributes

    def readdir(self, path, fh):
        return [".", ".."] + list(self.nodes)

    def create(self, path, mode, fi=None):
        now = time.time()
        self.nodes[path[1:]] = {"st_mode": stat.S_IFREG | mode, "st_nlink": 1, "st_atime": now, "st_mtime": now,
                                "st_ctime": now, "data": bytearray()}
        return 0

    def open(self, path, flags):
        self.node(path)
        return 0

    def read(self, path, size, offset, fh):
        return bytes(self.node(path)["data"][offset:offset + size])

    def write(self, path, data, offset, fh):
        content = self.node(path)["data"]
        content[offset:offset + len(data)] = data
        return len(data)

    def truncate(self, path, length, fh=None):
        del self.node(path)["data"][length:]

    def flush(self, path, fh):
        if b"flush-fails" in self.node(path)["data"]:
            raise FuseOSError(errno.EIO)
        return 0

    def unlink(self, path):
        found = self.node(path)
        found["st_nlink"] -= 1
        del self.nodes[path[1:]]

    def link(self, target, source):
        found = self.node(source)
        if target[1:] in self.nodes:
            raise FuseOSError(errno.EEXIST)
        found["st_nlink"] += 1
        self.nodes[target[1:]] = found

    def rename(self, old, new):
        found = self.node(old)
        replaced = self.nodes.get(new[1:])
        if replaced is not None:
            replaced["st_nlink"] -= 1
        self.nodes[new[1:]] = found
        del self.nodes[old[1:]]

    def chmod(self, path, mode):
        return 0

    def utimens(self, path, times=None):
        return 0


if __name__ == "__main__":
    FUSE(FailingFlush(), sys.argv[1], foreground=True, allow_other=False)
