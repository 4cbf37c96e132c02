// user.DOSATTRIB's value taken apart and put together again: the text form and Samba's binary
// versions, with the create time and every other field a binary value holds kept as it is.
#include "attrib/stores.h"

#include <cstdio>
#include <cstring>

namespace {

std::uint32_t le32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// user.DOSATTRIB as stored, taken apart. Two forms exist:
// - text: "0x" and hex digits, up to a NUL or the end (Wine, dosemu2, Samba before 3.5);
// - Samba's binary form: a NUL-terminated hex text (empty from current Samba), then, 2-aligned,
//   a 16-bit little-endian version and the same number again as the union's level, then,
//   4-aligned, the info. Versions 3, 4 and 5 all begin the info with 32-bit valid flags and the
//   32-bit attribute word; what follows (sizes, the create time) is kept as it is.
// Samba reads only the word of a binary value whose flags say it holds one.
constexpr std::uint32_t DOSINFO_ATTRIB = 0x1;

bool parse_hex(const unsigned char *p, std::size_t n, std::uint32_t &word)
{
    if (n < 2 || p[0] != '0' || (p[1] != 'x' && p[1] != 'X'))
        return false;
    std::uint32_t w = 0;
    for (std::size_t i = 2; i < n && p[i] != '\0'; ++i) {
        unsigned char c = p[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        w = w << 4 | digit;
    }
    word = w;
    return true;
}

// Length of the info of each binary version Samba writes: flags and word, then
// v3: EA size, size, allocation size, create and change time; v4: itime and create time;
// v5: create time.
std::size_t info_size(unsigned version)
{
    switch (version) {
    case 3: return 44;
    case 4: return 24;
    case 5: return 16;
    default: return 0;
    }
}

}  // namespace

bool host_parse_dosattrib(const std::vector<unsigned char> &raw, dosattrib_value &v)
{
    const unsigned char *p = raw.data();
    std::size_t n = raw.size();
    const void *nul = std::memchr(p, '\0', n);
    std::size_t text_end = nul ? static_cast<const unsigned char *>(nul) - p : n;
    std::size_t at = (text_end + 2) & ~std::size_t{1};
    if (nul != nullptr && at + 4 <= n) {
        unsigned version = p[at] | p[at + 1] << 8;
        unsigned level = p[at + 2] | p[at + 3] << 8;
        std::size_t info = (at + 4 + 3) & ~std::size_t{3};
        std::size_t size = info_size(version);
        if (size != 0 && level == version && info + size <= n) {
            v.form = value_form::binary;
            v.has_word = (le32(p + info) & DOSINFO_ATTRIB) != 0;
            v.word = v.has_word ? le32(p + info + 4) : 0;
            v.info_at = info;
            v.raw = raw;
            return true;
        }
        if (text_end == 0)
            return false;  // a binary value of a version we do not know
    }
    if (!parse_hex(p, text_end, v.word))
        return false;
    v.form = value_form::text;
    v.has_word = true;
    v.raw = raw;
    return true;
}

// Writes word into the value: inside a binary value only the attribute word changes (the create
// time and every other field stay); a text value stays text, as does a new one. With its NUL:
// the form all three readers take.
std::vector<unsigned char> host_updated_value(const dosattrib_value *old, std::uint32_t word)
{
    if (old != nullptr && old->form == value_form::binary) {
        std::vector<unsigned char> raw = old->raw;
        put_le32(raw.data() + old->info_at, le32(raw.data() + old->info_at) | DOSINFO_ATTRIB);
        put_le32(raw.data() + old->info_at + 4, word);
        return raw;
    }
    char text[16];
    int n = std::snprintf(text, sizeof text, "0x%x", word);
    return std::vector<unsigned char>(text, text + n + 1);
}

// The word a value stores after a change to attrib. The text form keeps only the bits beyond the
// DOS ones (as before); a binary value keeps every bit but the four we set and the "normal" bit,
// which stands alone by definition.
std::uint32_t host_changed_word(const dosattrib_value *old, std::uint16_t attrib,
                                bool keep_read_only)
{
    if (old == nullptr)
        return attrib & HOST_XATTR_BITS;
    std::uint32_t keep;
    if (old->form == value_form::binary) {
        keep = old->word & ~(HOST_STORED_BITS | HOST_NTFS_NORMAL);
        if ((attrib & HOST_XATTR_BITS) == 0 && !(keep_read_only && (old->word & ATTR_READ_ONLY)))
            keep |= old->word & HOST_NTFS_NORMAL;
    } else {
        keep = old->word & ~0x3Fu & ~HOST_NTFS_NORMAL;
    }
    if (keep_read_only)
        keep |= old->word & ATTR_READ_ONLY;  // a read-only bit kept there stays
    return keep | (attrib & HOST_XATTR_BITS);
}
