// The lookup part's state, in one place, and its reset for tests.
#include "lookup/state.h"

host_lookup_part &lookup_state()
{
    // Never destroyed: a signal handler or a thread of ours may still read it while the process
    // ends.
    static host_lookup_part &part = *new host_lookup_part;
    return part;
}

void host_reset_lookup_for_tests()
{
    host_lookup_part &m = lookup_state();
    m.last_search = nullptr;
    m.follow_dir.clear();
    m.follow_mask = -1;
    m.searches.clear();
    m.binding = {};
    m.kept_steps.clear();
    m.list_only = false;
    host_dircache_clear();  // every listing, and through the door what hangs on them
}
