// DOS names of host names: valid 8.3 names as themselves, every other name under a hashed alias.
#include "lookup/lookup.h"

namespace {

// FNV-1a: stable across runs and machines, which the aliases must be.
std::uint64_t fnv1a(std::string_view s, std::uint64_t h = 14695981039346656037ull)
{
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

constexpr char DIGITS36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// A character the alias may copy from the name: a valid 8.3 character other than the dot and
// the '~' that marks the alias itself.
bool copyable(char c)
{
    return c != '~' && is_83_char(c);
}

}  // namespace

bool host_plain_dos_name(std::string_view host_name, char dos[DOS_NAME_SIZE])
{
    if (!is_valid_83(host_name))
        return false;
    std::size_t i = 0;
    for (char c : host_name)
        dos[i++] = dos_upper(c);
    dos[i] = '\0';
    return true;
}

void host_alias_of(std::string_view host_name, unsigned salt, char dos[DOS_NAME_SIZE])
{
    // The extension follows the last dot, unless that dot leads the name (".profile").
    std::string_view stem = host_name;
    std::string_view ext;
    std::size_t dot = host_name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) {
        stem = host_name.substr(0, dot);
        ext = host_name.substr(dot + 1);
    }

    // Two characters of the name, '~', and base-36 digits of the hash for the rest of the
    // eight: 36^5 (about 2^26) values even with a full prefix, so that clashes, and with them
    // aliases that depend on other names, stay rare even among thousands of similar names.
    std::size_t len = 0;
    for (char c : stem)
        if (len < 2 && copyable(c))
            dos[len++] = dos_upper(c);
    dos[len++] = '~';

    std::uint64_t h = fnv1a(host_name);
    if (salt != 0) {
        char s[sizeof salt];
        for (std::size_t i = 0; i < sizeof salt; ++i)
            s[i] = static_cast<char>(salt >> (8 * i));
        h = fnv1a(std::string_view(s, sizeof s), h);
    }
    while (len < 8) {
        dos[len++] = DIGITS36[h % 36];
        h /= 36;
    }

    char extension[3];
    std::size_t ext_len = 0;
    for (char c : ext)
        if (ext_len < 3 && copyable(c))
            extension[ext_len++] = dos_upper(c);
    if (ext_len > 0) {
        dos[len++] = '.';
        for (std::size_t i = 0; i < ext_len; ++i)
            dos[len++] = extension[i];
    }
    dos[len] = '\0';
}
