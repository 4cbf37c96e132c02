// The parts told what the parts above them offer, so that each includes only downward: the
// terminal learns of copies' fates, lookup of the batch and the door's probe.
#include "services/services.h"
#include "lookup/lookup.h"
#include "publish/publish.h"
#include "terminal/terminal.h"

namespace {

constexpr host_copy_fates FATES = {host_settle_copies_on_signal, host_last_copy, host_copy_lost,
                                   host_copy_proven, host_give_up_read_back};
constexpr host_publication PUBLICATION = {host_pending_lookup, host_copies_waiting,
                                          host_publish_copies, host_naming_in,
                                          host_pending_in,     host_door_probe_stamp,
                                          host_door_rename_older};

}  // namespace

void host_wire_parts()
{
    host_tell_copy_fates(FATES);
    host_tell_publication(PUBLICATION);
}
