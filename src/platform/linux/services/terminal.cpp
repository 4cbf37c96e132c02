// The services of the process's end: every copy reported as made gets its name first.
#include "publish/publish.h"
#include "terminal/terminal.h"
#include "threads/threads.h"

#include <cstdlib>

void dos_exit(int code)
{
    HOST_ASSERT_MAIN();
    // Whatever is reported as copied gets its name before the process goes (the summary's
    // disk reset did it already on the normal way out; the interrupt routine comes here).
    host_publish_copies();
    host_flush_written();
    // The copies are read back before their lines go out; the interrupt key gave that up (and
    // let out the lines it proved) before its routine came here.
    host_check_copies_again();
    host_release_console();
    host_flush_console();
    host_take_status_away();
    host_restore_terminal();
    std::exit(code);
}
