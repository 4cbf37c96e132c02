// What the tests of TVX beside its peers (Samba, ntfs-3g) share: running a shell command for its
// output, and the extended attributes as the peers store them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <sys/xattr.h>

namespace peers {

// The command's standard output (its error stream too, with "2>&1"), and its exit code.
inline std::string shell(const std::string &cmd, int *code = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (code)
            *code = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    if (code)
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

inline bool have(const char *tool)
{
    int code = 0;
    shell(std::string("command -v ") + tool + " >/dev/null 2>&1", &code);
    return code == 0;
}

inline std::string xattr(const std::string &path, const char *name)
{
    char buf[256];
    ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace peers
