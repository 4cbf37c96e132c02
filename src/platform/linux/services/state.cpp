// The services' state, in one place.
#include "services/state.h"

host_services_part &services_state()
{
    // Never destroyed: a signal handler or a thread of ours may still read it while the process
    // ends.
    static host_services_part &part = *new host_services_part;
    return part;
}
