// Every test process that may mount runs in a mount namespace of its own, entered before main
// (no thread exists yet, which unshare(CLONE_NEWNS) needs). A mount made here is then never
// copied into a namespace another process makes meanwhile, where our unmount could not reach
// it and the filesystem would outlive the test; and whatever a test leaves mounted goes away
// with its process. Root only: nobody else may mount, and unshare would fail anyway.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool enter_own_mount_namespace()
{
    if (geteuid() != 0)
        return false;
    if (unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "note: no mount namespace of its own (%s): mounts are shared\n",
                     std::strerror(errno));
        return false;
    }
    // A new namespace keeps the propagation of the old one: with / shared (systemd's default),
    // our mounts would still reach the parent's namespace.
    // (Source and type are ignored for a change of propagation; named, not null, for valgrind.)
    if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "note: cannot make / private in the test's namespace (%s)\n",
                     std::strerror(errno));
        return false;
    }
    return true;
}

[[maybe_unused]] const bool own_mount_namespace = enter_own_mount_namespace();

} // namespace
