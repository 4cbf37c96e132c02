// The reset of every part for tests, in the order their state hangs together.
#include "attrib/attrib.h"
#include "drives/drives.h"
#include "files/files.h"
#include "lookup/lookup.h"
#include "publish/publish.h"
#include "terminal/terminal.h"
#include "services/services.h"

void host_reset_for_tests()
{
    host_wire_parts();
    // Publication first: its copies waiting for names still use handles and listings.
    host_reset_publish_for_tests();
    host_reset_attrib_for_tests();
    host_reset_terminal_for_tests();
    host_reset_files_for_tests();
    host_reset_drives_for_tests();
    // Last: every memo and stream is forgotten after the other parts let go.
    host_reset_lookup_for_tests();
    host_reason_begin();
}
