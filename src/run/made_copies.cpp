#include "run/made_copies.h"

#include <cstring>

#include "run/path_text.h"

namespace {

// A chained hash table, small enough for a run of 100,000 copies (32 bytes each, and 512 KiB of
// chain heads): a target is known by a 64-bit hash of its full path, and a source by its
// directory part, kept once for all the files of one directory, and the name it shares with its
// target. A false match of two hashes would only give a needless warning.
struct copy_node {
    copy_node *next;
    std::uint64_t target_hash;
    const char *source_dir;  // the source without its name; or the whole source when whole
    std::uint32_t source_time;
    bool whole;
};

constexpr std::size_t BUCKETS = 65536;  // chains of one or two nodes at 100,000 copies
constexpr std::uint16_t CHUNK_SIZE = 32768;
constexpr std::size_t ALIGN = alignof(copy_node);
// Each chunk begins with the address of the one carved before it.
constexpr std::size_t CHUNK_HEADER = (sizeof(char *) + ALIGN - 1) / ALIGN * ALIGN;

}  // namespace

static copy_node *buckets[BUCKETS];  // heads of the chains, by hash
static char *chunk;                  // the chunk being carved, nullptr before the first
static std::size_t chunk_used;       // bytes of it taken
static const char *last_dir;         // the source directory noted last, shared while it lasts

// Nodes and texts are carved out of large blocks: one allocation per copy would cost a page
// each on some heaps.
static void *carve(std::size_t size)
{
    size = (size + ALIGN - 1) / ALIGN * ALIGN;
    if (size > CHUNK_SIZE - CHUNK_HEADER)
        return nullptr;
    if (chunk == nullptr || chunk_used + size > CHUNK_SIZE) {
        char *fresh = static_cast<char *>(dos_alloc(CHUNK_SIZE));
        if (fresh == nullptr)
            return nullptr;
        std::memcpy(fresh, &chunk, sizeof chunk);
        chunk = fresh;
        chunk_used = CHUNK_HEADER;
    }
    void *p = chunk + chunk_used;
    chunk_used += size;
    return p;
}

static const char *carve_text(const char *text, std::size_t len)
{
    char *copy = static_cast<char *>(carve(len + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, len);
        copy[len] = '\0';
    }
    return copy;
}

// Where the last name of a path begins.
static const char *name_of(const char *path)
{
    const char *name = path[0] != '\0' && path[1] == ':' ? path + 2 : path;
    for (const char *p = name; *p != '\0'; ++p)
        if (dos_is_separator(*p))
            name = p + 1;
    return name;
}

// The hash of the target as a full path, so that the same text under another current directory
// (a relative prefix during a walk) is another file. Upper case already: the arguments were
// upper-cased. 0, or non-zero when the current directory cannot be read.
static int target_hash(const char *target, std::uint64_t *hash)
{
    char full[DOS_PATH_SIZE + DOS_CURDIR_SIZE];
    full[0] = '\0';
    bool has_drive = target[0] != '\0' && target[1] == ':';
    const char *rest = has_drive ? target + 2 : target;
    int failed;
    if (dos_is_separator(rest[0])) {
        char drive[3] = {has_drive ? target[0] : static_cast<char>('@' + dos_get_current_drive()),
                         ':', '\0'};
        failed = append_text(full, sizeof full, drive) || append_text(full, sizeof full, rest);
    } else if (dos_get_current_dir(has_drive ? target[0] - 64 : 0, full, sizeof full) != 0) {
        failed = 1;
    } else {
        std::size_t len = std::strlen(full);
        bool closed = len > 0 && dos_is_separator(full[len - 1]);
        failed = (!closed && append_text(full, sizeof full, "\\")) ||
                 append_text(full, sizeof full, rest);
    }
    if (failed)
        return 1;
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const char *p = full; *p != '\0'; ++p)
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    *hash = h;
    return 0;
}

static copy_node *find_node(std::uint64_t hash)
{
    for (copy_node *n = buckets[hash % BUCKETS]; n != nullptr; n = n->next)
        if (n->target_hash == hash)
            return n;
    return nullptr;
}

int copy_made_at(const char *target, made_copy *found)
{
    std::uint64_t hash = 0;
    if (target_hash(target, &hash) != 0)
        return 0;
    const copy_node *n = find_node(hash);
    if (n == nullptr)
        return 0;
    found->source[0] = '\0';
    if (append_text(found->source, sizeof found->source, n->source_dir) != 0 ||
        (!n->whole && append_text(found->source, sizeof found->source, name_of(target)) != 0))
        return 0;
    found->source_time = n->source_time;
    return 1;
}

// The directory part of source, shared with the source noted before when it is the same.
static const char *note_dir(const char *source, std::size_t len)
{
    if (last_dir != nullptr && std::strlen(last_dir) == len &&
        std::memcmp(last_dir, source, len) == 0)
        return last_dir;
    const char *dir = carve_text(source, len);
    if (dir != nullptr)
        last_dir = dir;
    return dir;
}

void note_copy_made(const char *target, const char *source, std::uint32_t source_time)
{
    std::uint64_t hash = 0;
    if (target_hash(target, &hash) != 0)
        return;
    const char *name = name_of(source);
    bool whole = std::strcmp(name, name_of(target)) != 0;
    const char *dir = note_dir(source, whole ? std::strlen(source) : name - source);
    if (dir == nullptr)
        return;
    copy_node *n = find_node(hash);
    if (n == nullptr) {
        n = static_cast<copy_node *>(carve(sizeof(copy_node)));
        if (n == nullptr)
            return;
        n->target_hash = hash;
        n->next = buckets[hash % BUCKETS];
        buckets[hash % BUCKETS] = n;
    }
    n->source_dir = dir;
    n->whole = whole;
    n->source_time = source_time;
}

void start_copies()
{
    chunk = nullptr;
    chunk_used = 0;
    last_dir = nullptr;
    std::memset(buckets, 0, sizeof buckets);
}

void forget_copies()
{
    while (chunk != nullptr) {
        char *previous;
        std::memcpy(&previous, chunk, sizeof previous);
        dos_free(chunk);
        chunk = previous;
    }
    start_copies();
}
