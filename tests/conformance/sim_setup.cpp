// The fixture drives on the simulated machine.
#include "conformance.h"

#include "sim.h"

namespace conformance {

bool build_drives(const char *cwd, std::string &)
{
    sim::reset();
    sim::add_drive('C');
    sim::add_drive('D');
    sim::set_order(sim::order::sorted);  // the host lists in name order
    sim::set_label('C', label);
    for (const entry &e : tree()) {
        if (e.dir)
            sim::make_dir(e.dos, e.attrib);
        else
            sim::make_file(e.dos, e.data, e.stamp, e.attrib);
    }
    sim::set_current_dir(cwd);
    return true;
}

void remove_drives()
{
    sim::reset();
}

const char *implementation()
{
    return "sim";
}

}  // namespace conformance
