#include "run/made_copies.h"

#include <cstring>

#include "dos_services.h"
#include "run/path_text.h"

namespace {

// A chained hash table whose nodes and strings are carved out of large blocks: one allocation
// per copy would cost a page each on some heaps.
struct copy_node {
    copy_node *next;
    std::uint32_t hash;
    made_copy copy;
    const char *key;
};

constexpr std::size_t BUCKETS = 4096;
constexpr std::uint16_t CHUNK_SIZE = 32768;
constexpr std::size_t ALIGN = alignof(copy_node);
// Each chunk begins with the address of the one carved before it.
constexpr std::size_t CHUNK_HEADER = (sizeof(char *) + ALIGN - 1) / ALIGN * ALIGN;

}  // namespace

static copy_node *buckets[BUCKETS];  // heads of the chains, by hash
static char *chunk;                  // the chunk being carved, nullptr before the first
static std::size_t chunk_used;       // bytes of it taken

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

static const char *carve_text(const char *text)
{
    std::size_t len = std::strlen(text) + 1;
    char *copy = static_cast<char *>(carve(len));
    if (copy != nullptr)
        std::memcpy(copy, text, len);
    return copy;
}

// The target as a full path, so that the same text under another current directory (a relative
// prefix during a walk) is another file. Upper case already: the arguments were upper-cased.
// 0, or non-zero when the current directory cannot be read or the path does not fit.
static int full_target(const char *target, char *out, std::size_t size)
{
    out[0] = '\0';
    bool has_drive = target[0] != '\0' && target[1] == ':';
    const char *rest = has_drive ? target + 2 : target;
    if (is_separator(rest[0])) {
        char drive[3] = {has_drive ? target[0] : static_cast<char>('@' + dos_get_current_drive()),
                         ':', '\0'};
        return append_text(out, size, drive) || append_text(out, size, rest);
    }
    int drive = has_drive ? target[0] - 64 : 0;
    if (dos_get_current_dir(drive, out, size) != 0)
        return 1;
    std::size_t len = std::strlen(out);
    if (len > 0 && !is_separator(out[len - 1]) && append_text(out, size, "\\"))
        return 1;
    return append_text(out, size, rest);
}

static std::uint32_t hash_of(const char *text)
{
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (; *text != '\0'; ++text)
        h = (h ^ static_cast<unsigned char>(*text)) * 16777619u;
    return h;
}

static copy_node *find_node(const char *key, std::uint32_t hash)
{
    for (copy_node *n = buckets[hash % BUCKETS]; n != nullptr; n = n->next)
        if (n->hash == hash && std::strcmp(n->key, key) == 0)
            return n;
    return nullptr;
}

const made_copy *copy_made_at(const char *target)
{
    char key[DOS_PATH_SIZE + DOS_CURDIR_SIZE];
    if (full_target(target, key, sizeof key) != 0)
        return nullptr;
    copy_node *n = find_node(key, hash_of(key));
    return n != nullptr && n->copy.source != nullptr ? &n->copy : nullptr;
}

void note_copy_made(const char *target, const char *source, std::uint32_t source_time)
{
    char key[DOS_PATH_SIZE + DOS_CURDIR_SIZE];
    if (full_target(target, key, sizeof key) != 0)
        return;
    std::uint32_t hash = hash_of(key);
    copy_node *n = find_node(key, hash);
    if (n == nullptr) {
        n = static_cast<copy_node *>(carve(sizeof(copy_node)));
        const char *key_copy = n != nullptr ? carve_text(key) : nullptr;
        if (key_copy == nullptr)
            return;
        n->hash = hash;
        n->key = key_copy;
        n->copy = {nullptr, 0};
        n->next = buckets[hash % BUCKETS];
        buckets[hash % BUCKETS] = n;
    }
    // A replaced copy's source text stays in its chunk until the end; replacements are rare.
    const char *source_copy = carve_text(source);
    if (source_copy == nullptr)
        return;
    n->copy.source = source_copy;
    n->copy.source_time = source_time;
}

void start_copies()
{
    chunk = nullptr;
    chunk_used = 0;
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
    chunk_used = 0;
    std::memset(buckets, 0, sizeof buckets);
}
