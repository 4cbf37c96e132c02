// Temporary names of ours: made, recognised, and cleared away when a run left them behind.
#include "publish/state.h"

#include <cerrno>
#include <string>
#include <string_view>

#include <signal.h>
#include <unistd.h>

namespace {
host_publish_part &m = publish_state();
}  // namespace

void host_temp_name(char out[HOST_TEMP_SIZE], bool for_link)
{
    char *p = out;
    for (const char *s = HOST_TEMP_PREFIX; *s; ++s)
        *p++ = *s;
    p = host_put_number(p, static_cast<unsigned long>(getpid()));
    *p++ = '-';
    if (for_link)
        *p++ = 'l';
    p = host_put_number(p, ++m.temp_serial);
    for (const char *s = HOST_TEMP_SUFFIX; *s; ++s)
        *p++ = *s;
    *p = '\0';
}

bool host_is_temp_name(std::string_view name)
{
    std::string_view prefix(HOST_TEMP_PREFIX);
    std::string_view suffix(HOST_TEMP_SUFFIX);
    return name.size() > prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
           name.substr(name.size() - suffix.size()) == suffix;
}

void host_clear_stale_temp(int dir_fd, std::string_view name)
{
    std::string_view rest = name.substr(std::string_view(HOST_TEMP_PREFIX).size());
    long pid = 0;
    for (char c : rest) {
        if (c < '0' || c > '9')
            break;
        pid = pid * 10 + (c - '0');
        if (pid > 1L << 30)
            return;
    }
    if (pid <= 0 || pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
        return;
    unlinkat(dir_fd, std::string(name).c_str(), 0);
}
