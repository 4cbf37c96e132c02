// The simulated machine: drives, paths, and the setup and inspection calls of the tests.
#include <algorithm>
#include <stdexcept>

#include "sim_state.h"

namespace sim {

// Keeps a simulated DOS disk tree in one shared machine, built on first use and handed out by
// reference, so what a setup call stores is what later lookups and inspections see. A path string
// goes through parse_path, which finds the drive and parent directory, and entry_of, which turns
// that result into a node. Setup calls throw when given a bad path, while parse_path and entry_of
// report failure by their return value. A drive has to be added before any path on it resolves,
// and reset() ends the life of all nodes and drives, so no pointer to them may be kept across it.
machine &the_machine()
{
    static machine m;
    return m;
}

std::uint32_t drive_state::cluster_bytes() const
{
    std::uint32_t bytes = std::uint32_t{geometry.sectors_per_cluster} * geometry.bytes_per_sector;
    // A geometry left at zero counts as 512 bytes, which also keeps clusters_for from dividing by
    // zero.
    return bytes == 0 ? 512 : bytes;
}

std::uint32_t drive_state::free_clusters() const
{
    // Setup calls do not check for room, so the used count can pass the total; the unsigned
    // subtraction would then wrap to a huge free count.
    return used_clusters >= geometry.total_clusters ? 0 : geometry.total_clusters - used_clusters;
}

std::string upper(std::string text)
{
    for (char &c : text)
        c = dos_upper(c);
    return text;
}

drive_state *drive_of(char letter)
{
    machine &m = the_machine();
    auto it = m.drives.find(dos_upper(letter));
    return it == m.drives.end() ? nullptr : &it->second;
}

// Only the wanted name is upper-cased: stored names are already upper case because new_entry takes
// them from parse_path.
node *child_named(node *dir, const std::string &name)
{
    std::string wanted = upper(name);
    for (auto &child : dir->children)
        if (child->name == wanted)
            return child.get();
    return nullptr;
}

// "DOCS." is DOCS with an empty extension, as DOS reads it.
std::string without_trailing_dot(std::string name)
{
    // The size test keeps "." whole, and requiring the first dot to be the last character keeps
    // ".." and "A.B." whole.
    if (name.size() > 1 && name.back() == '.' && name.find('.') == name.size() - 1)
        name.pop_back();
    return name;
}

// The last component need not exist, which is what lets new_entry use this for names still to be
// created. On failure out.dir stays null, so entry_of gives nullptr for it.
bool parse_path(const char *path, parsed_path &out)
{
    machine &m = the_machine();
    out = {};
    std::string text = path;
    std::size_t at = 0;
    drive_state *d = nullptr;
    if (text.size() >= 2 && text[1] == ':') {
        d = drive_of(text[0]);
        at = 2;
    } else {
        d = drive_of(m.current);
    }
    if (d == nullptr)
        return false;
    out.drive = d;
    out.bare = at == text.size();
    // A path without a leading separator starts at its own drive's current directory, even when
    // that drive is not the current one.
    node *dir = d->cwd;
    if (at < text.size() && dos_is_separator(text[at])) {
        dir = d->root.get();
        ++at;
    }
    // Every component but the last must be a directory on the way.
    std::size_t last = text.find_last_of("\\/");
    // For "C:DOCS\A.TXT", at is 2 and the last separator is at 6, so the name starts at 7 and the
    // loop walks DOCS. For "C:\X" the only separator is already behind at (3), so the name starts
    // at 3 and the loop does not run.
    std::size_t name_start = last == std::string::npos || last < at ? at : last + 1;
    while (at < name_start) {
        std::size_t end = at;
        while (!dos_is_separator(text[end]))
            ++end;
        std::string part = without_trailing_dot(text.substr(at, end - at));
        at = end + 1;
        if (part.empty())
            return false;  // no name between two separators
        if (part == ".")
            continue;
        if (part == "..") {
            if (dir->parent == nullptr)
                return false;
            dir = dir->parent;
            continue;
        }
        node *next = child_named(dir, part);
        // Only directories passed through are tested for the lock; a locked directory can still be
        // named as the last component.
        if (next == nullptr || !next->is_dir() || next->locked)
            return false;
        dir = next;
    }
    std::string name = without_trailing_dot(text.substr(name_start));
    if (name.empty() && !out.bare)
        out.names_dir = true;  // a root, or written with a closing separator
    if (name == ".") {
        name.clear();
        out.names_dir = true;
    } else if (name == "..") {
        if (dir->parent == nullptr)
            return false;
        dir = dir->parent;
        name.clear();
        out.names_dir = true;
    }
    out.dir = dir;
    out.name = upper(name);
    return true;
}

node *entry_of(const parsed_path &p)
{
    if (p.dir == nullptr)
        return nullptr;
    // An empty name means dir itself is the entry, as for "C:\" or "..", but a bare "C:" or an
    // empty path names no entry.
    if (p.name.empty())
        return p.bare ? nullptr : p.dir;
    return child_named(p.dir, p.name);
}

// Climbs from the node to the root, the one node without a parent, then joins the names in
// reverse. A root gives just the drive, colon and backslash; no separator goes before the first
// name, since the prefix already ends in one.
std::string full_path(const node *n)
{
    std::vector<const std::string *> names;
    for (const node *at = n; at->parent != nullptr; at = at->parent)
        names.push_back(&at->name);
    std::string path{n->drive, ':', '\\'};
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (it != names.rbegin())
            path += '\\';
        path += **it;
    }
    return path;
}

static std::uint32_t clusters_for(const drive_state &d, std::size_t size)
{
    std::uint32_t bytes = d.cluster_bytes();
    // Rounds up: with 512-byte clusters, 513 bytes take (513 + 511) / 512 = 2 clusters and an
    // empty file takes none.
    return static_cast<std::uint32_t>((size + bytes - 1) / bytes);
}

void resize(node *file, std::size_t size)
{
    drive_state *d = drive_of(file->drive);
    // A deleted file that an open handle still holds has already given its clusters back in
    // detach, so its size no longer touches the count. The count must change before the data does,
    // because the old share is worked out from the old length.
    if (file->attached && d != nullptr) {
        d->used_clusters -= clusters_for(*d, file->data.size());
        d->used_clusters += clusters_for(*d, size);
    }
    file->data.resize(size);
}

// The node must still be among its parent's children, so this may run only once per node. The
// erase drops the parent's ownership: unless an open handle or other owner shares the node, it is
// destroyed here and the caller's pointer dangles. Code that needs its path must take it
// beforehand.
void detach(node *file)
{
    drive_state *d = drive_of(file->drive);
    if (d != nullptr && file->attached)
        d->used_clusters -= clusters_for(*d, file->data.size());
    file->attached = false;
    node *parent = file->parent;
    auto &kids = parent->children;
    kids.erase(std::find_if(kids.begin(), kids.end(), [&](auto &k) { return k.get() == file; }));
}

void log_change(change_kind kind, const node *n)
{
    // The path is stored as text, so the record outlives the node.
    the_machine().changes.push_back({kind, full_path(n)});
}

void call_hook(const char *service, const char *path)
{
    machine &m = the_machine();
    if (m.path_hook)
        m.path_hook(service, path);
}

// --- Setup -----------------------------------------------------------------------------------

static void fail(const std::string &what)
{
    // Always throws; the callers rely on this and use their pointers right after the check without
    // another test.
    throw std::invalid_argument("sim setup: " + what);
}

static drive_state &need_drive(char letter)
{
    drive_state *d = drive_of(letter);
    if (d == nullptr)
        fail(std::string("no drive ") + letter);
    return *d;
}

dos_stamp stamp(int year, int month, int day, int hour, int minute, int second)
{
    return make_dos_stamp(year, month, day, hour, minute, second);
}

void reset()
{
    machine &m = the_machine();
    // The set holds bare pointers, so replacing the machine would leak blocks the program never
    // freed.
    for (void *block : m.blocks)
        delete[] static_cast<unsigned char *>(block);
    m = machine{};
    // Set after the replacement, which clears the clock along with everything else.
    m.clock = make_dos_stamp(2024, 6, 1, 10, 0, 0);
}

void add_drive(char letter, disk geometry)
{
    machine &m = the_machine();
    char l = dos_upper(letter);
    // A repeated letter is refused because a new root would destroy the old tree while cwd and
    // other node pointers still refer to it.
    if (l < 'A' || l > 'Z' || m.drives.count(l) != 0)
        fail(std::string("bad or repeated drive ") + letter);
    drive_state &d = m.drives[l];
    d.letter = l;
    d.geometry = geometry;
    d.root = std::make_shared<node>();
    d.root->attrib = ATTR_DIRECTORY;
    d.root->drive = l;
    d.cwd = d.root.get();
    // The first drive added after a reset becomes the current one.
    if (m.current == 0)
        m.current = l;
}

void set_current_drive(char letter)
{
    the_machine().current = need_drive(letter).letter;
}

// The reference is valid only while the node stays in its tree. A bare "C:" throws here; "C:."
// names that drive's current directory.
static node &need_entry(const std::string &path)
{
    parsed_path p;
    node *n = parse_path(path.c_str(), p) ? entry_of(p) : nullptr;
    if (n == nullptr)
        fail("no such entry " + path);
    return *n;
}

void set_current_dir(const std::string &path)
{
    node &dir = need_entry(path);
    if (!dir.is_dir())
        fail("not a directory " + path);
    need_drive(dir.drive).cwd = &dir;
}

void set_label(char letter, std::optional<std::string> label)
{
    need_drive(letter).label = std::move(label);
}

void set_clock(dos_stamp now)
{
    the_machine().clock = now;
}

// Parents are not created on the way, so C:\A has to be made before C:\A\B. The parent's child
// list owns the new node, which keeps the returned reference good.
static node &new_entry(const std::string &path, std::uint16_t attrib)
{
    parsed_path p;
    if (!parse_path(path.c_str(), p) || p.name.empty())
        fail("bad path " + path);
    if (!is_valid_83(p.name))
        fail("not an 8.3 name " + path);
    if (child_named(p.dir, p.name) != nullptr)
        fail("exists already " + path);
    auto n = std::make_shared<node>();
    n->name = p.name;
    n->attrib = attrib;
    n->parent = p.dir;
    n->drive = p.drive->letter;
    p.dir->children.push_back(n);
    return *n;
}

void make_dir(const std::string &path, std::uint16_t attrib)
{
    new_entry(path, static_cast<std::uint16_t>((attrib & ~ATTR_VOLUME) | ATTR_DIRECTORY));
}

void make_file(const std::string &path, const std::string &contents, dos_stamp when,
               std::uint16_t attrib)
{
    // The mask drops bits 0x08 and 0x10, which DOS uses for volume labels and directories, so the
    // entry is a plain file whatever the caller passes.
    node &n = new_entry(path, static_cast<std::uint16_t>(attrib & 0x27));
    n.stamp = when;
    // Must come before the assignment: resize subtracts the clusters of the data present, and data
    // stored first would be subtracted without ever having been counted.
    resize(&n, contents.size());
    n.data = contents;
}

void remove(const std::string &path)
{
    node &n = need_entry(path);
    if (n.is_dir() || n.parent == nullptr)
        fail("not a file " + path);
    detach(&n);
}

void set_attrib(const std::string &path, std::uint16_t attrib)
{
    node &n = need_entry(path);
    // The directory bit is kept from the node, so this cannot turn a file into a directory or
    // back. It ignores attributes_fixed, so a test can still change such an entry.
    n.attrib = static_cast<std::uint16_t>((attrib & 0x27) | (n.attrib & ATTR_DIRECTORY));
}

// Fill the directory first: once it is locked, parse_path refuses paths that lead through it, for
// setup and inspection calls too.
void lock_dir(const std::string &path)
{
    node &n = need_entry(path);
    if (!n.is_dir())
        fail("not a directory " + path);
    n.locked = true;
}

void unlist_dir(const std::string &path)
{
    node &n = need_entry(path);
    if (!n.is_dir())
        fail("not a directory " + path);
    n.unlisted = true;
}

void fail_reads(const std::string &path, std::uint32_t after_bytes)
{
    need_entry(path).read_fails_after = after_bytes;
}

void fix_attributes(const std::string &path)
{
    need_entry(path).attributes_fixed = true;
}

void fail_stamps()
{
    the_machine().stamps_fail = true;
}

void refuse_copies_between(std::uint32_t after_copies)
{
    // Zero is a limit in its own right, distinct from the unset value that reset() restores.
    the_machine().copies_left = after_copies;
}

void set_read_time(std::uint32_t ms)
{
    the_machine().read_ms = ms;
}

void slow_down_after(std::uint32_t reads, std::uint32_t ms)
{
    the_machine().slow_after = reads;
    the_machine().slow_read_ms = ms;
}

void set_status_room(std::size_t columns)
{
    the_machine().status_room = columns;
}

void set_order(order listing)
{
    the_machine().listing = listing;
}

// --- Inspection ------------------------------------------------------------------------------

bool exists(const std::string &path)
{
    parsed_path p;
    return parse_path(path.c_str(), p) && entry_of(p) != nullptr;
}

std::string contents(const std::string &path)
{
    return need_entry(path).data;
}

std::uint16_t attrib(const std::string &path)
{
    return need_entry(path).attrib;
}

dos_stamp stamp_of(const std::string &path)
{
    return need_entry(path).stamp;
}

std::uint32_t free_bytes(char letter)
{
    drive_state &d = need_drive(letter);
    // Counts whole clusters, so a one-byte file lowers the result by a full cluster.
    return d.free_clusters() * d.cluster_bytes();
}

// Sorts only the returned copy; the children stay in insertion order. The unlisted flag is not
// consulted, so a test can still see what such a directory holds. A file gives an empty list.
std::vector<std::string> list(const std::string &dir)
{
    node &n = need_entry(dir);
    std::vector<std::string> names;
    for (auto &child : n.children)
        names.push_back(child->name);
    if (the_machine().listing == order::sorted)
        std::sort(names.begin(), names.end());
    return names;
}

std::string current_dir(char letter)
{
    return full_path(need_drive(letter).cwd);
}

std::optional<std::string> label_of(char letter)
{
    return need_drive(letter).label;
}

char current_drive()
{
    return the_machine().current;
}

std::size_t open_handles()
{
    return the_machine().handles.size();
}

std::size_t live_blocks()
{
    return the_machine().blocks.size();
}

std::size_t bad_frees()
{
    return the_machine().bad_frees;
}

std::size_t disk_resets()
{
    return the_machine().disk_resets;
}

bool verify_on()
{
    return the_machine().verify;
}

std::size_t live_searches()
{
    return the_machine().searches.size();
}

// Returns the live list, which grows with later changes and empties on clear_changes() or reset();
// copy it to compare before and after.
const std::vector<change> &changes()
{
    return the_machine().changes;
}

void clear_changes()
{
    the_machine().changes.clear();
}

void set_largest_block(std::uint16_t size)
{
    the_machine().largest_block = size;
}

void set_alloc_limit(std::uint32_t max_size)
{
    the_machine().alloc_limit = max_size;
}

std::size_t alloc_calls()
{
    return the_machine().alloc_calls;
}

// There is one hook at a time: a new one replaces the last, and an empty function turns the calls
// off.
void on_path_call(std::function<void(const std::string &, const std::string &)> hook)
{
    the_machine().path_hook = std::move(hook);
}

}  // namespace sim
