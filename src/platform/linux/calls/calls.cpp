// The table of the host's system calls (calls/calls.h), each slot at the real function.
#include "calls/calls.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// openat is variadic, so its address does not fit a slot's fixed signature. flags must carry
// O_WRONLY or O_RDWR, or O_TMPFILE fails with EINVAL.
int open_unnamed(int dir, int flags, mode_t mode)
{
    return openat(dir, ".", O_TMPFILE | flags, mode);
}

int futimens_of(int fd, const struct timespec *times)
{
    return ::futimens(fd, times);
}

}  // namespace

// Entries match host_call_table's members by position, not by the name string: syncfs and fsync
// share a signature, so swapping them would still compile.
host_call_table host_calls = {
    {"syncfs", ::syncfs},
    {"fsync", ::fsync},
    {"linkat", ::linkat},
    {"renameat", ::renameat},
    {"renameat2", ::renameat2},
    {"unlinkat", ::unlinkat},
    {"futimens", futimens_of},
    {"fsetxattr", ::fsetxattr},
    {"setxattr", ::setxattr},
    {"open_unnamed", open_unnamed},
    {"copy_file_range", ::copy_file_range},
};

void host_restore_calls()
{
    // The slots differ in type, so each is restored by its own line; a slot added to the table
    // needs one here too, or an armed failure stays armed.
    host_calls.syncfs.restore();
    host_calls.fsync.restore();
    host_calls.linkat.restore();
    host_calls.renameat.restore();
    host_calls.renameat2.restore();
    host_calls.unlinkat.restore();
    host_calls.futimens.restore();
    host_calls.fsetxattr.restore();
    host_calls.setxattr.restore();
    host_calls.open_unnamed.restore();
    host_calls.copy_file_range.restore();
}
