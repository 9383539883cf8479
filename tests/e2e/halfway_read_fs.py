#!/usr/bin/python3
# A read-only FUSE file system of one file, "input", that holds the bytes of SOURCE and
# does something to every read that reaches its second half: "fail" answers it with
# EIO, as a disk with a bad sector does; "hold" keeps it waiting until the file "go"
# appears in CONTROL, having written the number of the thread that asked for it into
# CONTROL/held, so that a test can act while the reader is seen in its read. Reads go
# straight to it (direct_io), not through the page cache, so that each of the reader's
# requests comes here while the reader waits.
#
#   halfway_read_fs.py MOUNT_POINT SOURCE fail|hold CONTROL    mounts it, in the foreground

import errno
import os
import stat
import sys
import time

from fusepy import FUSE, FuseOSError, Operations, fuse_get_context


class HalfwayRead(Operations):
    def __init__(self, source, mode, control):
        with open(source, "rb") as source_file:
            self.data = source_file.read()
        self.mode = mode
        self.control = control
        self.time = time.time()

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2, "st_size": 0,
                    "st_atime": self.time, "st_mtime": self.time, "st_ctime": self.time}
        if path == "/input":
            return {"st_mode": stat.S_IFREG | 0o444, "st_nlink": 1, "st_size": len(self.data),
                    "st_atime": self.time, "st_mtime": self.time, "st_ctime": self.time}
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "input"]

    def open(self, path, flags):
        if path != "/input":
            raise FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        if offset + size > len(self.data) // 2:
            if self.mode == "fail":
                raise FuseOSError(errno.EIO)
            self.hold(fuse_get_context()[2])
        return self.data[offset:offset + size]

    # Waits for the test's "go", once the test knows which thread waits for this read.
    def hold(self, reader):
        held = os.path.join(self.control, "held")
        if not os.path.exists(held):
            with open(held + ".new", "w") as note:
                note.write(str(reader))
            os.rename(held + ".new", held)
        while not os.path.exists(os.path.join(self.control, "go")):
            time.sleep(0.01)


if __name__ == "__main__":
    FUSE(HalfwayRead(sys.argv[2], sys.argv[3], sys.argv[4]), sys.argv[1], foreground=True, ro=True,
         direct_io=True)
