// The hint services on the simulated machine: host paths are what a test declares.
#include <cstring>

#include "sim_state.h"

namespace sim {

void add_host_path(const std::string &host_path, std::optional<std::string> dos_form)
{
    the_machine().host_paths[host_path] = std::move(dos_form);
}

}  // namespace sim

using namespace sim;

int dos_host_path_form(const char *arg, char *dos_form, std::size_t size)
{
    const machine &m = the_machine();
    auto it = m.host_paths.find(arg);
    if (it == m.host_paths.end())
        return HOST_PATH_NONE;
    if (!it->second || it->second->size() + 1 > size)
        return HOST_PATH_OFF_DRIVES;
    std::memcpy(dos_form, it->second->c_str(), it->second->size() + 1);
    return HOST_PATH_ON_DRIVE;
}

bool dos_drive_valid(int drive)
{
    return drive >= 1 && drive <= 26 && drive_of(static_cast<char>('@' + drive)) != nullptr;
}
