// The services' own state (services/ alone includes this).
#pragma once

#include "lookup/lookup.h"

// Main thread only.
struct host_services_part {
    host_target scratch_target;  // what an attribute or directory change resolves, kept for its capacity
};
host_services_part &services_state();
