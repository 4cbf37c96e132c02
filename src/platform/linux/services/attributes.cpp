// The attribute services: an entry's attribute word read and changed, and whether it exists.
#include "services/state.h"
#include "attrib/attrib.h"
#include "lookup/lookup.h"
#include "publish/publish.h"
#include "threads/threads.h"

namespace {

host_services_part &m = services_state();

}  // namespace

int dos_get_attributes(const char *path, std::uint16_t *attrib)
{
    HOST_ASSERT_MAIN();
    int result;
    const host_target *t = host_names_nothing(path) ? nullptr : host_resolve_once(path, result);
    if (t == nullptr || result != 0 || !t->exists)
        return DOS_ERR_FILE_NOT_FOUND;  // fixed: DOS says so for any name it cannot reach
    *attrib = host_attributes_of(*t);
    return 0;
}

int dos_set_attributes(const char *path, std::uint16_t attrib)
{
    HOST_ASSERT_MAIN();
    host_reason_begin();
    host_target &t = m.scratch_target;
    if (host_names_nothing(path) || host_resolve(path, t) != 0 || !t.exists || t.is_root)
        return DOS_ERR_FILE_NOT_FOUND;  // fixed: DOS says so for any name it cannot reach
    // The volume and directory bits are not the caller's to set (DOS refuses them too); a
    // directory may carry its own directory bit through.
    if ((attrib & ATTR_VOLUME) || ((attrib & ATTR_DIRECTORY) && !S_ISDIR(t.st.st_mode)))
        return DOS_ERR_ACCESS_DENIED;
    return host_door_set_attributes(t, attrib);
}

// The attribute query succeeds exactly when the path resolves to an entry, so the attributes
// themselves (an extended-attribute read) are not needed.
bool dos_exists(const char *path)
{
    HOST_ASSERT_MAIN();
    int result;
    const host_target *t = host_names_nothing(path) ? nullptr : host_resolve_once(path, result);
    return t != nullptr && result == 0 && t->exists;
}
