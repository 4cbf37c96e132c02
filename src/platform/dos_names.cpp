/*
 * Turns DOS names and times into fixed-size forms that can be compared or packed, working from its
 * arguments alone. For matching, pattern and name both become eleven upper-case bytes, so a
 * wildcard test is one byte-by-byte pass, and a pattern converted once can serve many names.
 * Validity is a separate check: the conversion cuts overlong parts without complaint.
 */
#include "dos_names.h"

#include <cstring>

bool is_83_char(char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the string's terminator, so without the first test a NUL would count as
    // allowed.
    return c != '\0' && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

bool is_valid_83(std::string_view name)
{
    // The first dot splits: "A.B.C" leaves "B.C" as extension, refused below because a dot is no
    // 8.3 character.
    std::size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3)
        return false;
    if (dot != std::string_view::npos && ext.empty())
        return false;
    for (char c : base)
        if (!is_83_char(c))
            return false;
    for (char c : ext)
        if (!is_83_char(c))
            return false;
    return true;
}

static void fill_field(std::string_view part, char *field, std::size_t width)
{
    std::size_t i = 0;
    for (; i < part.size() && i < width; ++i) {
        if (part[i] == '*') {
            for (; i < width; ++i)
                field[i] = '?';
            return;
        }
        field[i] = dos_upper(part[i]);
    }
    for (; i < width; ++i)
        field[i] = ' ';
}

void to_field_form(std::string_view name, char fields[11])
{
    // "." and ".." are names of their own, not an empty base with an extension.
    if (name == "." || name == "..") {
        fill_field(name, fields, 8);
        fill_field({}, fields + 8, 3);
        return;
    }
    std::size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    fill_field(base, fields, 8);
    fill_field(ext, fields + 8, 3);
}

bool dos_fields_match(const char pattern[11], std::string_view name)
{
    char n[11];
    to_field_form(name, n);
    // A '?' also accepts padding, so "A?.TXT" matches "A.TXT".
    for (int i = 0; i < 11; ++i)
        if (pattern[i] != '?' && pattern[i] != n[i])
            return false;
    return true;
}

bool dos_name_matches(std::string_view pattern, std::string_view name)
{
    char p[11];
    to_field_form(pattern, p);
    return dos_fields_match(p, name);
}

std::string_view last_component(std::string_view path)
{
    std::size_t cut = path.find_last_of("\\/");
    if (cut != std::string_view::npos)
        return path.substr(cut + 1);
    // Reached only without a separator: "A:FILE" gives "FILE".
    if (path.size() >= 2 && path[1] == ':')
        return path.substr(2);
    return path;
}

dos_stamp make_dos_stamp(int year, int month, int day, int hour, int minute, int second)
{
    // Month and day count from 1, so the earliest date word is 33, not 0.
    if (year < 1980)
        return {static_cast<std::uint16_t>(1 << 5 | 1), 0};
    if (year > 2107)
        return {static_cast<std::uint16_t>(127 << 9 | 12 << 5 | 31),
                static_cast<std::uint16_t>(23 << 11 | 59 << 5 | 29)};
    // Halved, 60 would be stored as 30 and split back into second 60.
    if (second > 59)  // a leap second still belongs to its minute
        second = 59;
    // 2024-03-15 gives 44 << 9 | 3 << 5 | 15 = 22639. The year sits highest, so later dates are
    // larger words.
    auto date = static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
    auto time = static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
    return {date, time};
}

void split_dos_stamp(dos_stamp stamp, int *year, int *month, int *day, int *hour, int *minute,
                     int *second)
{
    *year = 1980 + (stamp.date >> 9);
    *month = (stamp.date >> 5) & 0x0F;
    *day = stamp.date & 0x1F;
    *hour = stamp.time >> 11;
    *minute = (stamp.time >> 5) & 0x3F;
    *second = (stamp.time & 0x1F) * 2;
}
