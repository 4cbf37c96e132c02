#include "run/made_copies.h"

#include <cstring>

#include "run/path_text.h"

namespace {

// A chained hash table, small enough for a run of 200,000 copies (20 bytes each, and 256 KiB of
// chain heads): a target is known by a 64-bit hash of its full path, and a source by its
// directory part, kept once for all the files of one directory, and the name it shares with its
// target. A false match of two hashes would only give a needless warning. Nodes and texts are
// known by 32-bit references into numbered blocks, not by pointers: half the size.
struct copy_node {
    std::uint32_t next;                 // the chain's next node, 0 at its end
    std::uint32_t hash_low, hash_high;  // halves: no 8-byte alignment, no padding
    std::uint32_t source_time;
    std::uint32_t source_dir;           // the source without its name; or, with WHOLE, the
                                        // whole source
};

constexpr std::uint32_t WHOLE = 0x80000000u;
constexpr std::size_t BUCKETS = 65536;  // chains of three or four nodes at 200,000 copies
constexpr std::uint16_t BLOCK_SIZE = 32768;
constexpr std::size_t BLOCKS = 4096;    // 128 MiB of nodes and texts: references below WHOLE
constexpr std::uint32_t FIRST = 4;      // where a block's carving starts: no reference is 0

}  // namespace

static std::uint32_t buckets[BUCKETS];  // heads of the chains, by hash
static char *blocks[BLOCKS];            // the blocks carved so far
static std::size_t block_count;
static std::size_t block_used;          // bytes taken of the last block
static std::uint32_t last_dir;          // the source directory noted last, shared while it lasts

static void *at(std::uint32_t ref)
{
    return blocks[ref / BLOCK_SIZE] + ref % BLOCK_SIZE;
}

static copy_node *node_at(std::uint32_t ref)
{
    return static_cast<copy_node *>(at(ref));
}

// Nodes and texts are carved out of large blocks: one allocation per copy would cost a page
// each on some heaps. The reference of size bytes, or 0 without memory.
static std::uint32_t carve(std::size_t size)
{
    size = (size + alignof(copy_node) - 1) / alignof(copy_node) * alignof(copy_node);
    if (size > BLOCK_SIZE - FIRST)
        return 0;
    if (block_count == 0 || block_used + size > BLOCK_SIZE) {
        if (block_count == BLOCKS)
            return 0;
        char *fresh = static_cast<char *>(dos_alloc(BLOCK_SIZE));
        if (fresh == nullptr)
            return 0;
        blocks[block_count++] = fresh;
        block_used = FIRST;
    }
    auto ref = static_cast<std::uint32_t>((block_count - 1) * BLOCK_SIZE + block_used);
    block_used += size;
    return ref;
}

static std::uint32_t carve_text(const char *text, std::size_t len)
{
    std::uint32_t ref = carve(len + 1);
    if (ref != 0) {
        char *copy = static_cast<char *>(at(ref));
        std::memcpy(copy, text, len);
        copy[len] = '\0';
    }
    return ref;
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

// The full form of path (drive, the current directory's path where it is relative) into full.
// 0, or non-zero when the current directory cannot be read.
static int full_form(const char *target, char (&full)[DOS_PATH_SIZE + DOS_CURDIR_SIZE])
{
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
    return failed;
}

// The hash of the target as a full path, so that the same text under another current directory
// (a relative prefix during a walk) is another file. Upper case already: the arguments were
// upper-cased; the copy's number after it. 0, or non-zero when the current directory cannot be
// read.
static int target_hash(const char *target, int copy, std::uint64_t *hash)
{
    char full[DOS_PATH_SIZE + DOS_CURDIR_SIZE];
    if (full_form(target, full) != 0)
        return 1;
    std::uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const char *p = full; *p != '\0'; ++p)
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    for (int shift = 0; copy != 0 && shift < 32; shift += 8)
        h = (h ^ (static_cast<std::uint32_t>(copy) >> shift & 0xFF)) * 1099511628211ull;
    *hash = h;
    return 0;
}

static copy_node *find_node(std::uint64_t hash)
{
    auto low = static_cast<std::uint32_t>(hash), high = static_cast<std::uint32_t>(hash >> 32);
    for (std::uint32_t ref = buckets[hash % BUCKETS]; ref != 0;) {
        copy_node *n = node_at(ref);
        if (n->hash_low == low && n->hash_high == high)
            return n;
        ref = n->next;
    }
    return nullptr;
}

int same_path(const char *a, const char *b)
{
    char full_a[DOS_PATH_SIZE + DOS_CURDIR_SIZE];
    char full_b[DOS_PATH_SIZE + DOS_CURDIR_SIZE];
    return full_form(a, full_a) == 0 && full_form(b, full_b) == 0 &&
           std::strcmp(full_a, full_b) == 0;
}

int copy_made_at(const char *target, int copy, made_copy *found)
{
    if (block_count == 0)
        return 0;  // none noted (a run that keeps no table)
    std::uint64_t hash = 0;
    if (target_hash(target, copy, &hash) != 0)
        return 0;
    const copy_node *n = find_node(hash);
    if (n == nullptr)
        return 0;
    bool whole = (n->source_dir & WHOLE) != 0;
    found->source[0] = '\0';
    if (append_text(found->source, sizeof found->source,
                    static_cast<const char *>(at(n->source_dir & ~WHOLE))) != 0 ||
        (!whole && append_text(found->source, sizeof found->source, name_of(target)) != 0))
        return 0;
    found->source_time = n->source_time;
    return 1;
}

// The directory part of source, shared with the source noted before when it is the same.
static std::uint32_t note_dir(const char *source, std::size_t len)
{
    if (last_dir != 0) {
        const char *last = static_cast<const char *>(at(last_dir));
        if (std::strlen(last) == len && std::memcmp(last, source, len) == 0)
            return last_dir;
    }
    std::uint32_t dir = carve_text(source, len);
    if (dir != 0)
        last_dir = dir;
    return dir;
}

void note_copy_made(const char *target, int copy, const char *source, std::uint32_t source_time)
{
    std::uint64_t hash = 0;
    if (target_hash(target, copy, &hash) != 0)
        return;
    const char *name = name_of(source);
    bool whole = std::strcmp(name, name_of(target)) != 0;
    std::uint32_t dir = note_dir(source, whole ? std::strlen(source) : name - source);
    if (dir == 0)
        return;
    copy_node *n = find_node(hash);
    if (n == nullptr) {
        std::uint32_t ref = carve(sizeof(copy_node));
        if (ref == 0)
            return;
        n = node_at(ref);
        n->hash_low = static_cast<std::uint32_t>(hash);
        n->hash_high = static_cast<std::uint32_t>(hash >> 32);
        n->next = buckets[hash % BUCKETS];
        buckets[hash % BUCKETS] = ref;
    }
    n->source_dir = dir | (whole ? WHOLE : 0);
    n->source_time = source_time;
}

void start_copies()
{
    block_count = 0;
    block_used = 0;
    last_dir = 0;
    std::memset(buckets, 0, sizeof buckets);
}

void forget_copies()
{
    while (block_count > 0)
        dos_free(blocks[--block_count]);
    start_copies();
}
