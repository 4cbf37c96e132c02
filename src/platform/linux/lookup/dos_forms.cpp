// The DOS form of a real host path below a drive's root: each name's DOS name in turn.
#include "lookup/lookup.h"
#include "drives/drives.h"

#include <algorithm>

bool host_dos_form_below(int drive, const std::string &real_path, char separator,
                         std::string &dos)
{
    const std::string *root = host_drive_root(drive);
    std::string_view rest;
    if (root == nullptr || !host_below_root(*root, real_path, rest))
        return false;
    std::string dir = *root;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t end = std::min(rest.find('/', pos), rest.size());
        std::string_view name = rest.substr(pos, end - pos);
        char dos_name[DOS_NAME_SIZE];
        if (!host_dos_name_of(dir, name, dos_name))
            return false;
        dos += separator;
        dos += dos_name;
        host_join(dir, dir, name);
        pos = end + 1;
    }
    return true;
}
