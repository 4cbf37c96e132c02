// Why the last failing service failed, in the system's words: errno stays inside the host, and
// the DOS logic asks for the text after a failure it reports.
#include "host.h"
#include "threads/threads.h"

#include <cerrno>
#include <cstring>

namespace {

// Main thread only, as the services are.
struct host_reason_state {
    bool noted = false;          // a failure since the last beginning
    int err = 0;                 // its errno, or 0
    const char *text = nullptr;  // or the host's own words
} reason;

}  // namespace

void host_reason_begin()
{
    reason = {};
    errno = 0;
}

void host_note_reason(int err)
{
    if (reason.noted || err == 0)
        return;
    reason.noted = true;
    reason.err = err;
}

void host_note_reason(const char *text)
{
    if (reason.noted)
        return;
    reason.noted = true;
    reason.text = text;
}

const char *dos_failure_reason()
{
    HOST_ASSERT_MAIN();
    host_reason_state was = reason;
    reason = {};
    if (!was.noted)
        return nullptr;
    return was.text != nullptr ? was.text : std::strerror(was.err);
}
