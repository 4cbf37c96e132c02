// DOS name rules shared by every implementation of the services: 8.3 names, wildcard
// matching, and the date and time words. Nothing here touches a host.
#pragma once

#include <cstdint>
#include <string_view>

#include "dos_services.h"

// True for a valid 8.3 name as DOS writes it: 1-8 characters, optionally a dot and 1-3 more,
// from letters, digits and ! # $ % & ' ( ) - @ ^ _ ` { } ~; ASCII only. Lower-case letters are
// accepted (the name is then shown upper-cased).
bool is_valid_83(std::string_view name);

// True for a character allowed in an 8.3 name (either case).
bool is_83_char(char c);

// Splits a name into the 11-byte blank-padded field form (8 name, 3 extension), upper-cased.
// A '*' fills the rest of its field with '?'; characters after it in that field are ignored.
void to_field_form(std::string_view name, char fields[11]);

// DOS wildcard match of a pattern's last component against an 8.3 name, both in any case.
// '?' matches any character including the padding blank; "*" alone matches names without an
// extension; "*.*" matches every name.
bool dos_name_matches(std::string_view pattern, std::string_view name);
// The same with the pattern already in field form, for a search that tries many names.
bool dos_fields_match(const char pattern[11], std::string_view name);

// The last component of a DOS path (after the last '\', '/' or the drive's colon).
std::string_view last_component(std::string_view path);

// Date and time words. Years before 1980 clamp to 1980-01-01 00:00:00 and after 2107 to
// 2107-12-31 23:59:58; seconds are kept at 2-second resolution (rounded down).
struct dos_stamp {
    std::uint16_t date;
    std::uint16_t time;
};
dos_stamp make_dos_stamp(int year, int month, int day, int hour, int minute, int second);
// The fields of a stamp: year (1980..2107), month, day, hour, minute, second.
void split_dos_stamp(dos_stamp stamp, int *year, int *month, int *day, int *hour, int *minute,
                     int *second);
