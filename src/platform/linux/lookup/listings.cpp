// The directory cache: one listing per host directory, DOS name -> host entry, sorted by DOS
// name. It is the one owner of listings. Refresh rule: a listing is read anew when the
// directory's device, inode, modification or change time (ns) differ from when it was read; the
// program's own creates and deletes update it in place and take the directory's new times, so
// they cost no re-read. A change by someone else that lands between one of our own changes and
// the status read that follows it goes unnoticed until the directory changes again.
#include "lookup/state.h"
#include "drives/drives.h"
#include "publish/publish.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

host_lookup_part &m = lookup_state();
std::vector<host_cache_slot> &slots = m.listings;
using cache_slot = host_cache_slot;

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

// A DOS-name order for the entries of l.
auto dos_less(const host_listing &l)
{
    return [&l](const host_dir_entry &a, const host_dir_entry &b) {
        return std::strcmp(l.dos_name(a), l.dos_name(b)) < 0;
    };
}

// True when name is exactly its own upper-case DOS name.
bool is_plain_upper(std::string_view name, char dos[DOS_NAME_SIZE])
{
    return host_plain_dos_name(name, dos) && name == dos;
}

// Open-addressing set of the DOS names given out in one directory: one allocation per listing.
class name_set {
public:
    explicit name_set(std::size_t count)
    {
        std::size_t capacity = 16;
        while (capacity < 2 * count + 2)
            capacity <<= 1;
        table_.assign(capacity, nullptr);
    }
    // Adds name (which must outlive the set); false when it is taken already.
    bool insert(const char *name) { return probe(name, true); }
    bool contains(const char *name) { return !probe(name, false); }

private:
    // True when name was not in the set (and is now, with add).
    bool probe(const char *name, bool add)
    {
        std::size_t mask = table_.size() - 1;
        for (std::size_t i = hash(name) & mask;; i = (i + 1) & mask) {
            if (table_[i] == nullptr) {
                if (add)
                    table_[i] = name;
                return true;
            }
            if (std::strcmp(table_[i], name) == 0)
                return false;
        }
    }
    static std::size_t hash(const char *s)
    {
        std::size_t h = 5381;
        for (; *s; ++s)
            h = h * 33 ^ static_cast<unsigned char>(*s);
        return h;
    }
    std::vector<const char *> table_;
};

int open_dir_for_reading(const std::string &host_dir)
{
    int handle = host_cached_dir_handle(host_dir);
    return handle >= 0 ? openat(handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens host_dir for reading, through its handle where one is held; nullptr with errno. Where
// descriptors run short, the copies waiting for their names hold some: they are named first.
DIR *open_listing(const std::string &host_dir)
{
    int fd = open_dir_for_reading(host_dir);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && host_copies_waiting()) {
        host_publish_copies();
        fd = open_dir_for_reading(host_dir);
    }
    if (fd < 0)
        return nullptr;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return dir;
}

// Gives every entry its DOS name: plain names first, then aliases. In listing order (ordered)
// a name wanted twice goes to the first; otherwise false as soon as one is.
bool give_dos_names(host_listing &listing, bool ordered)
{
    const host_listing &l = listing;
    name_set taken(listing.entries.size());
    bool needs_alias = false;
    char dos[DOS_NAME_SIZE];
    // A name that is its own DOS name shares its text; another goes into the room read_listing
    // left after it. A name that is its own always gets it: plain names go before aliases, and
    // in byte order an upper-case name before its case variants.
    auto give = [&listing, &l, &taken](host_dir_entry &e, const char *name) {
        if (!e.own_dos)
            std::memcpy(listing.names.at(e.name_offset + e.name_length + 1), name,
                        std::strlen(name) + 1);
        taken.insert(l.dos_name(e));
    };
    std::vector<bool> given(listing.entries.size());
    std::size_t i = 0;
    for (host_dir_entry &e : listing.entries) {
        if (host_plain_dos_name(l.host_name(e), dos)) {
            if (!taken.contains(dos) && (!e.own_dos || l.host_name(e) == dos)) {
                give(e, dos);
                given[i++] = true;
                continue;
            }
            if (!ordered)
                return false;
            listing.order_dependent = true;  // a case variant of an earlier name
        }
        ++i;
        needs_alias = true;
    }
    i = 0;
    if (needs_alias)
        for (host_dir_entry &e : listing.entries) {
            if (given[i++])
                continue;
            unsigned salt = 0;
            host_alias_of(l.host_name(e), salt, dos);
            while (taken.contains(dos)) {
                if (!ordered)
                    return false;
                host_alias_of(l.host_name(e), ++salt, dos);
                listing.order_dependent = true;
            }
            give(e, dos);
        }
    return true;
}

// The listing of host_dir (whose status is st), read now; nullptr with the errno of the failure
// in error.
std::shared_ptr<host_listing> read_listing(const std::string &host_dir, const struct stat &st,
                                           int &error)
{
    std::unique_ptr<DIR, dir_closer> dir(open_listing(host_dir));
    if (!dir) {
        error = errno;
        return nullptr;
    }
    auto listing = std::make_shared<host_listing>();
    listing->host_dir = host_dir;
    listing->st = st;
    bool drive_root = host_is_drive_root(host_dir);
    std::deque<host_dir_entry> &entries = listing->entries;
    for (;;) {
        errno = 0;
        struct dirent *de = readdir(dir.get());
        if (de == nullptr) {
            if (errno != 0) {
                error = errno;
                return nullptr;
            }
            break;
        }
        std::string_view name(de->d_name);
        if (name == "." || name == "..")
            continue;
        // The label lives in the root as a file but is no entry of the drive; a copy of ours
        // still without its name is none either.
        if (drive_root && name == HOST_LABEL_FILE)
            continue;
        // A copy of ours, or of another run, still without its name is no entry; a directory so
        // named is one.
        if (host_is_temp_name(name) && de->d_type != DT_DIR)
            continue;
        host_dir_entry e{};
        char dos[DOS_NAME_SIZE];
        e.own_dos = is_plain_upper(name, dos);
        e.name_offset = listing->names.add(name, e.own_dos ? 0 : DOS_NAME_SIZE);
        e.name_length = static_cast<std::uint8_t>(name.size());
        e.type = de->d_type;
        entries.push_back(e);
    }

    // Names in byte order decide which of several case variants keeps the plain name, and in
    // which order clashing aliases are settled; where no two entries want the same DOS name, the
    // order does not matter and the host-name sort is spared.
    if (!give_dos_names(*listing, false)) {
        const host_listing &l = *listing;
        std::sort(entries.begin(), entries.end(),
                  [&l](const host_dir_entry &a, const host_dir_entry &b) {
                      return l.host_name(a) < l.host_name(b);
                  });
        give_dos_names(*listing, true);
    }
    std::sort(entries.begin(), entries.end(), dos_less(*listing));
    return listing;
}

cache_slot *find_slot(const std::string &host_dir)
{
    for (cache_slot &s : slots)
        if (s.listing->host_dir == host_dir)
            return &s;
    return nullptr;
}

void drop_slot(cache_slot *s)
{
    slots.erase(slots.begin() + (s - slots.data()));
}

void store(std::shared_ptr<host_listing> listing)
{
    if (cache_slot *s = find_slot(listing->host_dir)) {
        s->listing = std::move(listing);
        s->last_use = ++m.listing_clock;
        return;
    }
    if (slots.size() >= host_lookup_part::LISTINGS)
        drop_slot(&*std::min_element(slots.begin(), slots.end(),
                                     [](const cache_slot &a, const cache_slot &b) {
                                         return a.last_use < b.last_use;
                                     }));
    slots.push_back({std::move(listing), ++m.listing_clock});
}

// The status of host_dir, through its handle where one is held; false with errno.
bool dir_status(const std::string &host_dir, struct stat &st)
{
    return host_dir_status_now(host_dir, -1, st);
}

// The cached listing of host_dir, read anew when the directory changed; nullptr when it cannot
// be read, with the errno of the failure in error (ENOTDIR: host_dir is no directory).
host_listing *current_listing(const std::string &host_dir, int &error)
{
    struct stat st;
    if (!dir_status(host_dir, st)) {
        error = errno;
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
        return nullptr;
    }
    cache_slot *s = find_slot(host_dir);
    // While the flush thread names a batch here the directory changes under us: those names
    // are still found as pending, and the listing takes them in when the batch is settled.
    if (s && (host_same_state(s->listing->st, st) || host_naming_in(host_dir))) {
        s->last_use = ++m.listing_clock;
        return s->listing.get();
    }
    if (s)
        drop_slot(s);
    // Memory that runs out while the names pile up is one more way a directory cannot be read.
    try {
        auto listing = read_listing(host_dir, st, error);
        if (!listing)
            return nullptr;
        host_listing *raw = listing.get();
        store(std::move(listing));
        return raw;
    } catch (const std::bad_alloc &) {
        error = ENOMEM;
        return nullptr;
    }
}

// A listing about to change in place: copied first when a search still walks it.
host_listing &writable(cache_slot &s)
{
    if (s.listing.use_count() > 1)
        s.listing = std::make_shared<host_listing>(*s.listing);
    return *s.listing;
}

// Merged from the back, into the room made at the end: no buffer the size of the listing.
void merge_recent(host_listing &l)
{
    if (l.recent.empty())
        return;
    auto less = dos_less(l);
    std::size_t old = l.entries.size(), added = l.recent.size();
    l.entries.resize(old + added);
    std::size_t i = old, j = added, k = old + added;
    while (j > 0) {
        if (i > 0 && less(l.recent[j - 1], l.entries[i - 1]))
            l.entries[--k] = l.entries[--i];
        else
            l.entries[--k] = l.recent[--j];
    }
    l.recent.clear();
    l.seen.clear();  // kept by entry: the entries moved
}

template <class Entries>
host_dir_entry *find_in(const host_listing &l, Entries &v, std::string_view dos)
{
    auto it = std::lower_bound(v.begin(), v.end(), dos,
                               [&l](const host_dir_entry &e, std::string_view d) {
                                   return std::string_view(l.dos_name(e)) < d;
                               });
    if (it != v.end() && std::string_view(l.dos_name(*it)) == dos)
        return &*it;
    return nullptr;
}

// The entry shown as dos (removed ones included).
host_dir_entry *find_dos(host_listing &l, std::string_view dos)
{
    if (host_dir_entry *e = find_in(l, l.entries, dos))
        return e;
    return find_in(l, l.recent, dos);
}

// The status of the plain name dos (dos_name as a host name) in host_dir: as read ahead where
// lookups there follow a search, else read now. 0, or the errno of the lstat.
int plain_status(const std::string &host_dir, int dir_fd, std::string_view dos_name,
                 const char *dos, struct stat &lst)
{
    if (const host_ahead_result *r = host_ahead_followed(host_dir, dos_name)) {
        if (r->stat_error == 0)
            lst = r->st;
        return r->stat_error;
    }
    return fstatat(dir_fd, dos, &lst, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int find_entry_on_host(const std::string &host_dir, int dir_fd, std::string_view dos_name,
                       std::string &host_name, struct stat &lst)
{
    // An upper-case valid 8.3 host name always shows as itself: no case variant sorts before it
    // and aliases never take a plain name. So the common name needs no listing at all. A name
    // the cached listing does not hold is asked of the listing first: a missing name costs the
    // directory's status read alone, which the listing needs anyway.
    char dos[DOS_NAME_SIZE];
    if (dos_name.size() < DOS_NAME_SIZE && is_plain_upper(dos_name, dos) &&
        host_listed(host_dir, dos_name) != 0) {
        int error = plain_status(host_dir, dir_fd, dos_name, dos, lst);
        if (error == 0) {
            host_name.assign(dos_name);
            return 0;
        }
        if (error != ENOENT)
            return error;
    }
    int error = 0;
    host_listing *l = current_listing(host_dir, error);
    if (l == nullptr)
        return error;
    host_dir_entry *e = find_dos(*l, dos_name);
    if (e == nullptr || e->removed)
        return ENOENT;
    host_name.assign(l->host_name(*e));
    return fstatat(dir_fd, host_name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// The cached listing of host_dir that the program's own change to host_name is to be written
// into, or nullptr: none is cached, or it must be read again and is dropped. Anything but a plain
// upper-case name may re-alias others, and so may a removal where other names' DOS names hang
// on each other. st gets the directory's new status, dos the name's DOS form.
cache_slot *slot_to_update(const std::string &host_dir, std::string_view host_name, bool removal,
                           struct stat &st, char dos[DOS_NAME_SIZE])
{
    host_forget(nullptr, &host_dir);
    cache_slot *s = find_slot(host_dir);
    if (s == nullptr)
        return nullptr;
    if (!dir_status(host_dir, st) || (removal && s->listing->order_dependent) ||
        !is_plain_upper(host_name, dos)) {
        drop_slot(s);
        return nullptr;
    }
    return s;
}

}  // namespace

std::uint32_t host_name_arena::add(std::string_view text, std::size_t room)
{
    if (blocks_.empty() || blocks_.back().size() + text.size() + 1 + room > BLOCK) {
        blocks_.emplace_back();
        blocks_.back().reserve(BLOCK);
    } else if (blocks_.back().capacity() < BLOCK) {
        blocks_.back().reserve(BLOCK);  // a copied arena's last block, copied at its size
    }
    std::string &block = blocks_.back();
    auto offset = static_cast<std::uint32_t>((blocks_.size() - 1) * BLOCK + block.size());
    block.append(text);
    block.append(room + 1, '\0');
    return offset;
}

std::shared_ptr<const host_listing> host_listing_of(const std::string &host_dir, int *error)
{
    // A search lists what the program made there too: copies waiting for their names get them.
    if (host_pending_in(host_dir))
        host_publish_copies();
    int failure = 0;
    if (current_listing(host_dir, failure) == nullptr) {
        if (error != nullptr)
            *error = failure;
        return nullptr;
    }
    cache_slot *s = find_slot(host_dir);
    try {
        if (!s->listing->recent.empty())
            merge_recent(writable(*s));
    } catch (const std::bad_alloc &) {
        drop_slot(s);  // perhaps half merged: read anew next time
        if (error != nullptr)
            *error = ENOMEM;
        return nullptr;
    }
    return s->listing;
}

int host_find_entry(const std::string &host_dir, int dir_fd, std::string_view dos_name,
                    std::string &host_name, struct stat &lst)
{
    int error;
    if (host_recall_lookup(host_dir, dos_name, error, host_name, lst))
        return error;
    error = find_entry_on_host(host_dir, dir_fd, dos_name, host_name, lst);
    host_remember_lookup(host_dir, dos_name, error, host_name, error == 0 ? &lst : nullptr);
    return error;
}

int host_listed(const std::string &host_dir, std::string_view dos_name)
{
    cache_slot *s = find_slot(host_dir);
    if (s == nullptr)
        return -1;
    const host_dir_entry *e = find_dos(*s->listing, dos_name);
    return e != nullptr && !e->removed ? 1 : 0;
}

bool host_dos_name_of(const std::string &host_dir, std::string_view host_name,
                      char dos[DOS_NAME_SIZE])
{
    if (is_plain_upper(host_name, dos))
        return true;
    int error;
    host_listing *l = current_listing(host_dir, error);
    if (l == nullptr)
        return false;
    auto shown_as = [l, host_name, dos](const host_dir_entry &e) {
        if (e.removed || l->host_name(e) != host_name)
            return false;
        const char *name = l->dos_name(e);
        std::memcpy(dos, name, std::strlen(name) + 1);
        return true;
    };
    return std::any_of(l->entries.begin(), l->entries.end(), shown_as) ||
           std::any_of(l->recent.begin(), l->recent.end(), shown_as);
}

namespace {

// Whether l shows an entry of exactly this name: found where the name would show (its plain
// name, else its alias), or, with every_entry, anywhere (a salted alias is rare enough).
bool shows_exactly(host_listing &l, std::string_view name, bool every_entry)
{
    auto is_it = [&l, name](const host_dir_entry *e) {
        return e != nullptr && !e->removed && l.host_name(*e) == name;
    };
    char dos[DOS_NAME_SIZE];
    if (!host_plain_dos_name(name, dos))
        host_alias_of(name, 0, dos);
    if (is_it(find_dos(l, dos)))
        return true;
    auto named = [&is_it](const host_dir_entry &e) { return is_it(&e); };
    return every_entry && (std::any_of(l.entries.begin(), l.entries.end(), named) ||
                           std::any_of(l.recent.begin(), l.recent.end(), named));
}

}  // namespace

int host_listed_exactly(const std::string &host_dir, std::string_view name)
{
    int error;
    host_listing *l = current_listing(host_dir, error);
    if (l == nullptr)
        return -1;
    return shows_exactly(*l, name, true) ? 1 : 0;
}

int host_cached_exactly(const std::string &host_dir, std::string_view name)
{
    cache_slot *s = find_slot(host_dir);
    if (s == nullptr)
        return -1;
    return shows_exactly(*s->listing, name, false) ? 1 : 0;
}

void host_note_created(const std::string &host_dir, const std::string &host_name)
{
    std::string_view name(host_name);
    host_note_created(host_dir, &name, 1);
}

namespace {

// Adds the plain upper-case names created to s's listing; false when the listing must be read
// anew instead (a name is none, or takes another's DOS name).
bool add_created(cache_slot &s, const std::string_view *names, std::size_t count,
                 char dos[DOS_NAME_SIZE])
{
    host_listing &l = writable(s);
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view host_name = names[i];
        if (i > 0 && !is_plain_upper(host_name, dos))
            return false;
        if (host_dir_entry *e = find_dos(l, dos)) {
            // Already listed (a file cut to length 0 again), or a name that now loses its own.
            if (l.host_name(*e) != host_name)
                return false;
            e->removed = false;
            continue;
        }
        host_dir_entry added{};
        added.name_offset = l.names.add(host_name);
        added.own_dos = true;  // a plain upper-case name
        added.name_length = static_cast<std::uint8_t>(host_name.size());
        added.type = DT_REG;
        // Creates come mostly in DOS-name order (searches are sorted), so this is mostly an
        // append; batches are merged so that N creates cost O(N sqrt N) moves at worst.
        l.recent.insert(std::upper_bound(l.recent.begin(), l.recent.end(), added, dos_less(l)),
                        added);
        if (l.recent.size() > 64 && l.recent.size() * l.recent.size() > l.entries.size())
            merge_recent(l);
    }
    return true;
}

}  // namespace

void host_note_created(const std::string &host_dir, const std::string_view *names,
                       std::size_t count)
{
    struct stat st;
    char dos[DOS_NAME_SIZE];
    if (count == 0)
        return;
    cache_slot *s = slot_to_update(host_dir, names[0], false, st, dos);
    if (s == nullptr)
        return;
    bool added = false;
    try {
        added = add_created(*s, names, count, dos);
    } catch (const std::bad_alloc &) {
        // Half added: the listing is read anew when it is wanted.
    }
    if (!added) {
        drop_slot(s);
        return;
    }
    s->listing->st = st;
}

void host_note_removed(const std::string &host_dir, const std::string &host_name)
{
    struct stat st;
    char dos[DOS_NAME_SIZE];
    cache_slot *s = slot_to_update(host_dir, host_name, true, st, dos);
    if (s == nullptr)
        return;
    try {
        host_listing &l = writable(*s);
        if (host_dir_entry *e = find_dos(l, dos))
            e->removed = true;
        l.st = st;
    } catch (const std::bad_alloc &) {
        drop_slot(s);  // no copy to change: read anew when wanted
    }
}

void host_dircache_clear()
{
    host_forget(nullptr);
    slots.clear();
}
