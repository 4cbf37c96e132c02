// The conformance table: the fixture drives, the calls, and the results written as short texts so
// that a difference between the two implementations reads at a glance.
//
// Codes by name: #ok, #not_found (2), #no_path (3), #denied (5), #bad_handle (6), #bad_drive
// (15), #no_more (18); attribute words in hex.
//
//   search      NAME:attrib ... #code that ended it        "NOTES.TXT:20 README:20 #no_more"
//   attributes  =word, or #code (and "touched" when the word was written anyway)
//   set         #code =word read back afterwards
//   status      =size yyyy-mm-dd hh:mm:ss, or #code
//   change dir  #code, the path's drive's directory afterwards, [current drive]
//   current dir #code and the path
//   open        ok and the first bytes (or the size after a write open), or -1 and the
//               reason given for it: "-1 (Permission denied)"
//   delete      #code, and whether the entry is still there
#include "conformance.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "dos_services.h"

namespace conformance {

namespace {

// Short names keep the rows narrow. The same bits serve as attribute words in the fixture, as
// masks for a search and as new words for a set. Printed in hex they add up to what the rows
// expect: RO | ARC is 21, HID | SYS | ARC is 26, and a hidden directory is 12.
constexpr std::uint16_t RO = ATTR_READ_ONLY;
constexpr std::uint16_t HID = ATTR_HIDDEN;
constexpr std::uint16_t SYS = ATTR_SYSTEM;
constexpr std::uint16_t ARC = ATTR_ARCHIVE;
constexpr std::uint16_t DIR = ATTR_DIRECTORY;

// The fixture copies these three stamps, so they are defined above it: objects in one source file
// are initialised in the order they are written.
const dos_stamp noon = make_dos_stamp(2000, 1, 1, 12, 0, 0);
const dos_stamp may = make_dos_stamp(2020, 5, 17, 8, 30, 0);
// A DOS time counts seconds in steps of two, so 58 comes back unchanged. A stamp with an odd
// second could not be read back as written, and the status rows compare to the second.
const dos_stamp odd = make_dos_stamp(1999, 12, 31, 23, 59, 58);

// Sorted by DOS name within each directory: the order both list in.
const entry fixture[] = {
    {"C:\\HIDDEN.SYS", "c/HIDDEN.SYS", false, HID | SYS | ARC, "io", noon},
    {"C:\\HIDDIR", "c/HIDDIR", true, HID, "", noon},
    {"C:\\HIDDIR\\IN.TXT", "c/HIDDIR/IN.TXT", false, ARC, "in", noon},
    {"C:\\MIXED.TXT", "c/MIXED.TXT", false, ARC, "upper", noon},
    // A case variant of MIXED.TXT: the host shows the second spelling by an alias.
    {"C:\\MI~6QAYM.TXT", "c/Mixed.Txt", false, ARC, "mixed", noon},
    {"C:\\NOTES.TXT", "c/notes.txt", false, ARC, "notes", may},
    {"C:\\PLAIN", "c/PLAIN", false, 0, "", odd},
    // A long name, shown by its alias.
    {"C:\\QU~IYNLR.DOC", "c/Quarterly Report.doc", false, ARC, "long", noon},
    {"C:\\README", "c/README", false, ARC, "readme", noon},
    {"C:\\REPORT.DOC", "c/REPORT.DOC", false, RO | ARC, "report", noon},
    {"C:\\SECRET.TXT", "c/SECRET.TXT", false, HID | ARC, "secret", noon},
    {"C:\\SUB", "c/SUB", true, 0, "", noon},
    {"C:\\SUB\\DEEP", "c/SUB/DEEP", true, 0, "", noon},
    {"C:\\SUB\\DEEP\\BOTTOM.DAT", "c/SUB/DEEP/BOTTOM.DAT", false, ARC, "bottom", noon},
    {"C:\\SUB\\INNER.TXT", "c/SUB/INNER.TXT", false, ARC, "inner", noon},
    {"C:\\SYSDIR", "c/SYSDIR", true, SYS, "", noon},
    {"D:\\DATA", "d/DATA", true, 0, "", noon},
    {"D:\\DATA\\X.BIN", "d/DATA/X.BIN", false, ARC, "xx", noon},
};

// Selects the branch of perform that makes the call, and with it the meaning of a row's path and
// arg. The current_dir, free_space and bad_handle rows carry a null path, so their branches must
// not read it.
enum class op {
    search,      // path: pattern, arg: mask
    attributes,  // path
    set,         // path, arg: the new word
    exists,      // path
    status,      // path
    change_dir,  // path
    current_dir, // arg: drive number
    free_space,  // arg: drive number
    open_read,   // path
    open_write,  // path (open and cut)
    create,      // path
    remove,      // path (dos_delete)
    remove_list, // path (dos_delete), then a search of the root: what the listing shows now
    copy,        // path: the source, copied to C:\SUB\COPY.TXT with its date and time
    nested,      // path: pattern; each directory found is searched inside, on its own record
    run_out,     // path: pattern; find next once more after the search ran out
    bad_handle,  // arg: which handle service, on a handle that was never opened
    copy_between, // path: the source, moved to C:\SUB\COPY.TXT in steps of arg bytes; arg 0:
                  // from a second read handle instead
};

// One call and the whole text it must give. The text is compared in full, so order, spacing and
// the closing code all count. The strings are held as bare pointers and must live as long as the
// tests run.
struct row {
    const char *name;
    // Set up by build_drives before the call. Drive D has no such field: the rows that look at it
    // without changing it expect its current directory to be the root.
    const char *cwd;  // drive C's current directory for the call
    op call;
    const char *path;
    // A search mask, an attribute word, a drive number (0 is the current drive), a step in bytes
    // or a service number, depending on the call. Rows whose call takes none of these pass 0.
    std::uint16_t arg;
    const char *expect;
    // A known fault of the host: what is wrong there. The host runner skips the row, saying so,
    // until the host is mended and the mark removed.
    const char *host_fault = nullptr;
};

// 144 bytes and more: longer than any DOS path, naming an existing file all the same.
const std::string overlong = [] {
    // The text starts at 6 characters and grows by 2 for each "\." until it reaches 144, which
    // takes 69 rounds. The file name adds 10 more, 154 in all. Since "\." stays in the same
    // directory, only the length can be the reason for the #not_found the row expects.
    std::string p = "C:\\SUB";
    while (p.size() < DOS_PATH_SIZE)
        p += "\\.";
    return p + "\\INNER.TXT";
}();

// Each row runs on freshly built drives, so a row may delete or change entries without upsetting
// the next one. Names in an expected listing follow the fixture's sorted order. The table keeps a
// pointer into overlong, which therefore has to be defined before it.
const row rows[] = {
    // --- Search: masks -------------------------------------------------------------------------
    {"search_plain_files", "C:\\", op::search, "*.*", 0,
     "MIXED.TXT:20 MI~6QAYM.TXT:20 NOTES.TXT:20 PLAIN:00 QU~IYNLR.DOC:20 README:20 REPORT.DOC:21 "
     "#no_more"},
    {"search_hidden_mask", "C:\\", op::search, "C:\\*.*", HID,
     "MIXED.TXT:20 MI~6QAYM.TXT:20 NOTES.TXT:20 PLAIN:00 QU~IYNLR.DOC:20 README:20 REPORT.DOC:21 "
     "SECRET.TXT:22 #no_more"},
    {"search_hidden_and_system", "C:\\", op::search, "C:\\*.*", HID | SYS,
     "HIDDEN.SYS:26 MIXED.TXT:20 MI~6QAYM.TXT:20 NOTES.TXT:20 PLAIN:00 QU~IYNLR.DOC:20 README:20 "
     "REPORT.DOC:21 SECRET.TXT:22 #no_more"},
    {"search_directories_in_root", "C:\\", op::search, "C:\\*.", DIR,
     "PLAIN:00 README:20 SUB:10 #no_more"},
    {"search_every_kind", "C:\\", op::search, "C:\\S*.*", HID | SYS | DIR,
     "SECRET.TXT:22 SUB:10 SYSDIR:14 #no_more"},
    {"search_read_only_and_archive_never_exclude", "C:\\", op::search, "R*", 0,
     "README:20 #no_more"},
    {"search_dots_in_subdirectory", "C:\\", op::search, "C:\\SUB\\*.*", DIR,
     ".:10 ..:10 DEEP:10 INNER.TXT:20 #no_more"},
    {"search_dots_need_directory_mask", "C:\\", op::search, "C:\\SUB\\*.*", 0,
     "INNER.TXT:20 #no_more"},
    {"search_hidden_directory_needs_both_bits", "C:\\", op::search, "C:\\HIDDIR", DIR,
     "#no_more"},
    {"search_into_hidden_directory", "C:\\", op::search, "C:\\HIDDIR\\*.*", 0,
     "IN.TXT:20 #no_more"},
    {"search_label_alone", "C:\\", op::search, "C:\\*.*", ATTR_VOLUME | DIR | HID,
     "ARCHIVE2.024:08 #no_more"},
    {"search_label_only_in_root", "C:\\", op::search, "C:\\SUB\\*.*", ATTR_VOLUME, "#no_more"},
    {"search_label_by_pattern", "C:\\", op::search, "C:\\ARCHIVE2.0??", ATTR_VOLUME,
     "ARCHIVE2.024:08 #no_more"},
    {"search_no_label_on_drive_d", "C:\\", op::search, "D:\\*.*", ATTR_VOLUME, "#no_more"},
    // --- Search: patterns and paths ----------------------------------------------------------
    {"search_question_marks", "C:\\", op::search, "?????.TXT", 0,
     "MIXED.TXT:20 NOTES.TXT:20 #no_more"},
    {"search_star_without_extension", "C:\\", op::search, "*", 0, "PLAIN:00 README:20 #no_more"},
    {"search_star_in_extension", "C:\\", op::search, "*.T*", 0,
     "MIXED.TXT:20 MI~6QAYM.TXT:20 NOTES.TXT:20 #no_more"},
    {"search_lower_case_pattern", "C:\\", op::search, "c:\\sub\\inner.txt", 0,
     "INNER.TXT:20 #no_more"},
    {"search_exact_name_is_one_result", "C:\\", op::search, "C:\\NOTES.TXT", 0,
     "NOTES.TXT:20 #no_more"},
    {"search_relative_to_current_dir", "C:\\SUB", op::search, "DEEP\\*.*", 0,
     "BOTTOM.DAT:20 #no_more"},
    {"search_dot_dot_in_pattern", "C:\\SUB\\DEEP", op::search, "..\\*.TXT", 0,
     "INNER.TXT:20 #no_more"},
    {"search_other_drive_relative", "C:\\", op::search, "D:DATA\\*.*", 0, "X.BIN:20 #no_more"},
    {"search_forward_slashes", "C:\\", op::search, "C:/SUB/DEEP/*.DAT", 0,
     "BOTTOM.DAT:20 #no_more"},
    {"search_no_match", "C:\\", op::search, "*.XYZ", 0, "#no_more"},
    {"search_missing_directory", "C:\\", op::search, "C:\\NOPE\\*.*", 0, "#no_path"},
    {"search_through_a_file", "C:\\", op::search, "C:\\NOTES.TXT\\*.*", 0, "#no_path"},
    {"search_above_root", "C:\\", op::search, "..\\*.*", 0, "#no_path"},
    {"search_bad_drive", "C:\\", op::search, "Q:\\*.*", 0, "#no_path"},
    {"search_closing_separator", "C:\\", op::search, "C:\\SUB\\", DIR, "#no_more"},
    {"search_nested", "C:\\", op::nested, "C:\\*.*", DIR | HID | SYS,
     "HIDDIR[IN.TXT] SUB[DEEP INNER.TXT] SYSDIR[] #no_more"},
    {"search_nested_with_dots", "C:\\", op::nested, "C:\\SUB\\*.*", DIR,
     "DEEP[BOTTOM.DAT] #no_more"},
    {"search_after_running_out", "C:\\", op::run_out, "C:\\README", 0,
     "README:20 #no_more #no_more"},
    {"search_bare_drive", "C:\\", op::search, "C:", DIR, "#no_more"},
    {"search_dot_names_the_directory", "C:\\", op::search, "C:\\SUB\\.", DIR, ".:10 #no_more"},
    {"search_dot_dot_names_the_parent_entry", "C:\\", op::search, "C:\\SUB\\..", DIR,
     "..:10 #no_more"},
    {"search_dot_dot_in_root", "C:\\", op::search, "C:\\..", DIR, "#no_more"},
    {"search_dot_in_current_dir", "C:\\SUB", op::search, ".", DIR, ".:10 #no_more"},
    {"search_empty_name_between_separators", "C:\\", op::search, "C:\\SUB\\\\*.*", 0, "#no_path"},
    {"search_long_name_as_written", "C:\\", op::search, "Quarterly Report.doc", 0, "#no_more"},
    // --- Attributes --------------------------------------------------------------------------
    {"attributes_root", "C:\\SUB", op::attributes, "C:\\", 0, "=10"},
    {"attributes_directory_with_separator", "C:\\", op::attributes, "C:\\SUB\\", 0, "=10"},
    {"attributes_directory_with_trailing_dot", "C:\\", op::attributes, "C:\\SUB.", 0, "=10"},
    {"attributes_trailing_dot_on_the_way", "C:\\", op::attributes, "C:\\SUB.\\DEEP", 0, "=10"},
    {"attributes_file_with_separator", "C:\\", op::attributes, "C:\\NOTES.TXT\\", 0, "#not_found"},
    {"attributes_read_only", "C:\\", op::attributes, "REPORT.DOC", 0, "=21"},
    {"attributes_hidden_system", "C:\\", op::attributes, "C:\\HIDDEN.SYS", 0, "=26"},
    {"attributes_no_bits", "C:\\", op::attributes, "C:\\PLAIN", 0, "=00"},
    {"attributes_hidden_directory", "C:\\", op::attributes, "C:\\HIDDIR", 0, "=12"},
    {"attributes_system_directory", "C:\\", op::attributes, "C:\\SYSDIR", 0, "=14"},
    {"attributes_any_case", "C:\\", op::attributes, "c:\\Notes.Txt", 0, "=20"},
    {"attributes_alias_of_long_name", "C:\\", op::attributes, "QU~IYNLR.DOC", 0, "=20"},
    {"attributes_dot_dot_to_root", "C:\\SUB", op::attributes, "..", 0, "=10"},
    {"attributes_dot_dot_inside", "C:\\", op::attributes, "C:\\SUB\\DEEP\\..\\INNER.TXT", 0,
     "=20"},
    {"attributes_dot", "C:\\SUB", op::attributes, ".", 0, "=10"},
    {"attributes_drive_and_dot", "C:\\SUB", op::attributes, "C:.", 0, "=10"},
    {"attributes_drive_and_dot_dot", "C:\\SUB\\DEEP", op::attributes, "C:..\\INNER.TXT", 0,
     "=20"},
    {"attributes_empty_name_between_separators", "C:\\", op::attributes,
     "C:\\SUB\\\\INNER.TXT", 0, "#not_found"},
    {"attributes_missing", "C:\\", op::attributes, "C:\\NOPE", 0, "#not_found"},
    {"attributes_missing_directory", "C:\\", op::attributes, "C:\\NOPE\\X.TXT", 0, "#not_found"},
    {"attributes_above_root", "C:\\", op::attributes, "C:\\..\\NOTES.TXT", 0, "#not_found"},
    {"attributes_bad_drive", "C:\\", op::attributes, "Q:\\X", 0, "#not_found"},
    {"attributes_empty_path", "C:\\", op::attributes, "", 0, "#not_found"},
    {"attributes_bare_drive", "C:\\", op::attributes, "C:", 0, "#not_found"},
    {"attributes_not_an_83_name", "C:\\", op::attributes, "C:\\TOOLONGNAME.TXT", 0, "#not_found"},
    {"attributes_long_name_as_written", "C:\\", op::attributes, "Quarterly Report.doc", 0,
     "#not_found"},
    {"attributes_overlong_path", "C:\\", op::attributes, overlong.c_str(), 0, "#not_found"},
    {"exists_file", "C:\\", op::exists, "C:\\SECRET.TXT", 0, "yes"},
    {"exists_missing", "C:\\", op::exists, "C:\\SUB\\NOPE", 0, "no"},
    {"exists_root", "C:\\SUB", op::exists, "C:\\", 0, "yes"},
    {"exists_bare_drive", "C:\\", op::exists, "D:", 0, "no"},
    // --- Setting attributes ------------------------------------------------------------------
    {"set_read_only", "C:\\", op::set, "C:\\NOTES.TXT", RO | ARC, "#ok =21"},
    {"set_clears_read_only", "C:\\", op::set, "C:\\REPORT.DOC", ARC, "#ok =20"},
    {"set_clears_archive", "C:\\", op::set, "C:\\NOTES.TXT", 0, "#ok =00"},
    {"set_hidden_and_system", "C:\\", op::set, "C:\\README", HID | SYS, "#ok =06"},
    {"set_on_directory", "C:\\", op::set, "C:\\SUB", DIR | HID, "#ok =12"},
    {"set_directory_keeps_its_bit", "C:\\", op::set, "C:\\HIDDIR", 0, "#ok =10"},
    {"set_volume_bit_on_file", "C:\\", op::set, "C:\\NOTES.TXT", ATTR_VOLUME, "#denied =20"},
    {"set_directory_bit_on_file", "C:\\", op::set, "C:\\NOTES.TXT", DIR, "#denied =20"},
    {"set_volume_bit_on_directory", "C:\\", op::set, "C:\\SUB", ATTR_VOLUME | DIR, "#denied =10"},
    {"set_archive_on_directory", "C:\\", op::set, "C:\\SUB", DIR | ARC, "#ok =30"},
    {"set_read_only_and_hidden", "C:\\", op::set, "C:\\NOTES.TXT", RO | HID, "#ok =03"},
    {"set_through_closing_separator", "C:\\", op::set, "C:\\SUB\\", HID, "#ok =12"},
    {"set_on_root", "C:\\", op::set, "C:\\", 0, "#not_found =10"},
    {"set_on_missing", "C:\\", op::set, "C:\\NOPE", 0, "#not_found"},
    // --- File status -------------------------------------------------------------------------
    {"status_file", "C:\\", op::status, "C:\\NOTES.TXT", 0, "=5 2020-05-17 08:30:00"},
    {"status_odd_seconds_stamp", "C:\\", op::status, "C:\\PLAIN", 0, "=0 1999-12-31 23:59:58"},
    {"status_hidden_system_file", "C:\\", op::status, "HIDDEN.SYS", 0, "=2 2000-01-01 12:00:00"},
    {"status_directory", "C:\\", op::status, "C:\\SUB\\DEEP", 0, "=0 2000-01-01 12:00:00"},
    {"status_other_drive", "C:\\", op::status, "D:\\DATA\\X.BIN", 0, "=2 2000-01-01 12:00:00"},
    {"status_directory_closing_separator", "C:\\", op::status, "C:\\SUB\\", 0,
     "=0 2000-01-01 12:00:00"},
    {"status_file_closing_separator", "C:\\", op::status, "C:\\NOTES.TXT\\", 0, "#not_found"},
    {"status_root", "C:\\", op::status, "C:\\", 0, "#not_found"},
    {"status_missing", "C:\\", op::status, "C:\\NOPE.TXT", 0, "#not_found"},
    {"status_bad_drive", "C:\\", op::status, "Q:\\NOTES.TXT", 0, "#not_found"},
    // --- Current directory -------------------------------------------------------------------
    {"change_dir_absolute", "C:\\", op::change_dir, "C:\\SUB\\DEEP", 0, "#ok C:\\SUB\\DEEP [C]"},
    {"change_dir_relative", "C:\\SUB", op::change_dir, "DEEP", 0, "#ok C:\\SUB\\DEEP [C]"},
    {"change_dir_up", "C:\\SUB\\DEEP", op::change_dir, "..", 0, "#ok C:\\SUB [C]"},
    {"change_dir_to_root", "C:\\SUB\\DEEP", op::change_dir, "\\", 0, "#ok C:\\ [C]"},
    {"change_dir_closing_separator", "C:\\", op::change_dir, "SUB\\", 0, "#ok C:\\SUB [C]"},
    {"change_dir_lower_case", "C:\\", op::change_dir, "sub\\deep", 0, "#ok C:\\SUB\\DEEP [C]"},
    {"change_dir_hidden", "C:\\", op::change_dir, "HIDDIR", 0, "#ok C:\\HIDDIR [C]"},
    {"change_dir_other_drive", "C:\\SUB", op::change_dir, "D:\\DATA", 0, "#ok D:\\DATA [C]"},
    {"change_dir_other_drive_relative", "C:\\", op::change_dir, "D:DATA", 0, "#ok D:\\DATA [C]"},
    {"change_dir_dot", "C:\\SUB", op::change_dir, ".", 0, "#ok C:\\SUB [C]"},
    {"change_dir_trailing_dot", "C:\\", op::change_dir, "SUB.", 0, "#ok C:\\SUB [C]"},
    {"change_dir_empty_name_between_separators", "C:\\", op::change_dir, "SUB\\\\DEEP", 0,
     "#no_path C:\\ [C]"},
    {"change_dir_above_root", "C:\\", op::change_dir, "..", 0, "#no_path C:\\ [C]"},
    {"change_dir_to_a_file", "C:\\", op::change_dir, "NOTES.TXT", 0, "#no_path C:\\ [C]"},
    {"change_dir_missing", "C:\\SUB", op::change_dir, "NOPE", 0, "#no_path C:\\SUB [C]"},
    {"change_dir_bad_drive", "C:\\", op::change_dir, "Q:\\", 0, "#no_path [C]"},
    {"change_dir_empty", "C:\\SUB", op::change_dir, "", 0, "#no_path C:\\SUB [C]"},
    {"current_dir_default_drive", "C:\\SUB\\DEEP", op::current_dir, nullptr, 0,
     "#ok C:\\SUB\\DEEP"},
    {"current_dir_named_drive", "C:\\SUB", op::current_dir, nullptr, 3, "#ok C:\\SUB"},
    {"current_dir_other_drive", "C:\\SUB", op::current_dir, nullptr, 4, "#ok D:\\"},
    {"current_dir_bad_drive", "C:\\", op::current_dir, nullptr, 17, "#bad_drive"},
    {"current_dir_beyond_z", "C:\\", op::current_dir, nullptr, 27, "#bad_drive"},
    {"free_space_default_drive", "C:\\", op::free_space, nullptr, 0, "#ok"},
    {"free_space_bad_drive", "C:\\", op::free_space, nullptr, 17, "#bad_drive"},
    {"free_space_beyond_z", "C:\\", op::free_space, nullptr, 27, "#bad_drive"},
    // --- Files -------------------------------------------------------------------------------
    {"open_read_file", "C:\\", op::open_read, "C:\\NOTES.TXT", 0, "ok notes"},
    {"open_read_hidden", "C:\\", op::open_read, "SECRET.TXT", 0, "ok secret"},
    {"open_read_read_only", "C:\\", op::open_read, "REPORT.DOC", 0, "ok report"},
    {"open_read_alias", "C:\\", op::open_read, "MI~6QAYM.TXT", 0, "ok mixed"},
    {"open_read_case_variant", "C:\\", op::open_read, "mixed.txt", 0, "ok upper"},
    {"open_read_closing_separator", "C:\\", op::open_read, "C:\\NOTES.TXT\\", 0,
     "-1 (Not a directory)"},
    {"open_read_directory", "C:\\", op::open_read, "C:\\SUB", 0, "-1 (Is a directory)"},
    {"open_read_root", "C:\\", op::open_read, "C:\\", 0, "-1 (Is a directory)"},
    {"open_read_missing", "C:\\", op::open_read, "C:\\NOPE", 0, "-1 (No such file or directory)"},
    {"open_read_bad_drive", "C:\\", op::open_read, "Q:\\NOTES.TXT", 0,
     "-1 (No such file or directory)"},
    {"open_read_above_root", "C:\\", op::open_read, "..\\NOTES.TXT", 0,
     "-1 (No such file or directory)"},
    {"open_write_cuts", "C:\\", op::open_write, "C:\\NOTES.TXT", 0, "ok size 0"},
    {"open_write_hidden", "C:\\", op::open_write, "C:\\HIDDEN.SYS", 0, "ok size 0"},
    {"open_write_read_only", "C:\\", op::open_write, "C:\\REPORT.DOC", 0, "-1 (Permission denied)"},
    {"open_write_missing", "C:\\", op::open_write, "C:\\NEW.TXT", 0,
     "-1 (No such file or directory)"},
    {"open_write_directory", "C:\\", op::open_write, "C:\\SUB", 0, "-1 (Is a directory)"},
    {"create_new", "C:\\", op::create, "C:\\SUB\\NEW.TXT", 0, "ok =20 size 0 NEW.TXT:20"},
    {"create_lower_case", "C:\\", op::create, "c:\\sub\\new.txt", 0, "ok =20 size 0 NEW.TXT:20"},
    {"create_over_a_file", "C:\\", op::create, "C:\\NOTES.TXT", 0,
     "ok =20 size 0 NOTES.TXT:20"},
    {"create_over_a_hidden_file", "C:\\", op::create, "C:\\SECRET.TXT", 0,
     "ok =20 size 0 SECRET.TXT:20"},
    {"create_over_read_only", "C:\\", op::create, "C:\\REPORT.DOC", 0, "-1 (Permission denied)"},
    {"create_over_directory", "C:\\", op::create, "C:\\SUB", 0, "-1 (Is a directory)"},
    {"create_in_missing_directory", "C:\\", op::create, "C:\\NOPE\\NEW.TXT", 0,
     "-1 (No such file or directory)"},
    {"create_bad_drive", "C:\\", op::create, "Q:\\NEW.TXT", 0, "-1"},
    {"create_not_an_83_name", "C:\\", op::create, "C:\\A.B.C", 0, "-1"},
    {"create_long_name", "C:\\", op::create, "C:\\LONGERNAME.TXT", 0, "-1"},
    {"create_closing_separator", "C:\\", op::create, "C:\\SUB\\NEW\\", 0, "-1 (Is a directory)"},
    {"create_above_root", "C:\\", op::create, "..\\NEW.TXT", 0, "-1"},
    {"copy_keeps_contents_and_stamp", "C:\\", op::copy, "C:\\NOTES.TXT", 0,
     "=5 2020-05-17 08:30:00 ok notes"},
    {"copy_from_hidden_source", "C:\\", op::copy, "SECRET.TXT", 0,
     "=6 2000-01-01 12:00:00 ok secret"},
    {"copy_from_other_drive", "C:\\", op::copy, "D:\\DATA\\X.BIN", 0,
     "=2 2000-01-01 12:00:00 ok xx"},
    {"copy_between_handles_in_steps", "C:\\", op::copy_between, "C:\\NOTES.TXT", 2,
     "2 2 1 0 =5 2020-05-17 08:30:00 ok notes"},
    {"copy_between_handles_from_other_drive", "C:\\", op::copy_between, "D:\\DATA\\X.BIN", 64,
     "2 0 =2 2000-01-01 12:00:00 ok xx"},
    {"copy_between_two_read_handles", "C:\\", op::copy_between, "C:\\NOTES.TXT", 0, "refused"},
    {"copy_between_handles_never_opened", "C:\\", op::bad_handle, nullptr, 5, "refused"},
    {"read_on_handle_never_opened", "C:\\", op::bad_handle, nullptr, 0, "failed"},
    {"write_on_handle_never_opened", "C:\\", op::bad_handle, nullptr, 1, "failed"},
    {"file_time_on_handle_never_opened", "C:\\", op::bad_handle, nullptr, 2, "#bad_handle"},
    {"set_file_time_on_handle_never_opened", "C:\\", op::bad_handle, nullptr, 3, "#bad_handle"},
    {"close_handle_never_opened", "C:\\", op::bad_handle, nullptr, 4, "#bad_handle"},
    {"delete_file", "C:\\", op::remove, "C:\\NOTES.TXT", 0, "#ok gone"},
    {"delete_hidden_system_file", "C:\\", op::remove, "HIDDEN.SYS", 0, "#ok gone"},
    {"delete_through_dot_dot", "C:\\SUB\\DEEP", op::remove, "..\\INNER.TXT", 0, "#ok gone"},
    {"delete_then_list", "C:\\", op::remove_list, "C:\\README", 0,
     "#ok MIXED.TXT:20 MI~6QAYM.TXT:20 NOTES.TXT:20 PLAIN:00 QU~IYNLR.DOC:20 REPORT.DOC:21 "
     "#no_more"},
    {"delete_case_variant_then_list", "C:\\", op::remove_list, "C:\\MIXED.TXT", 0,
     "#ok MI~6QAYM.TXT:20 NOTES.TXT:20 PLAIN:00 QU~IYNLR.DOC:20 README:20 REPORT.DOC:21 #no_more",
     "a delete renames another entry: the case variant shown by its alias takes the freed name"},
    {"delete_read_only", "C:\\", op::remove, "C:\\REPORT.DOC", 0, "#denied kept"},
    {"delete_directory", "C:\\", op::remove, "C:\\SUB\\DEEP", 0, "#denied kept"},
    {"delete_directory_closing_separator", "C:\\", op::remove, "C:\\SUB\\", 0, "#denied kept"},
    {"delete_file_closing_separator", "C:\\", op::remove, "C:\\NOTES.TXT\\", 0, "#not_found kept"},
    {"delete_missing", "C:\\", op::remove, "C:\\NOPE", 0, "#not_found gone"},
    {"delete_in_missing_directory", "C:\\", op::remove, "C:\\NOPE\\X.TXT", 0, "#not_found gone"},
    {"delete_bad_drive", "C:\\", op::remove, "Q:\\NOTES.TXT", 0, "#not_found gone"},
    {"delete_root", "C:\\", op::remove, "C:\\", 0, "#denied kept"},
};

// Two digits of the low byte only: 0x21 gives "21", 0 gives "00", and a bit set in the high byte
// of an attribute word would not show.
std::string hex2(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
    return buf;
}

// A service's result by the name of its DOS code.
std::string code(int rc)
{
    switch (rc) {
    case 0:
        return "#ok";
    case DOS_ERR_FILE_NOT_FOUND:
        return "#not_found";
    case DOS_ERR_PATH_NOT_FOUND:
        return "#no_path";
    case DOS_ERR_ACCESS_DENIED:
        return "#denied";
    case DOS_ERR_INVALID_HANDLE:
        return "#bad_handle";
    case DOS_ERR_INVALID_DRIVE:
        return "#bad_drive";
    case DOS_ERR_NO_MORE_FILES:
        return "#no_more";
    default:
        // A code without a name still shows as its number, for example "#4", so a failing row
        // tells what the service returned.
        return "#" + std::to_string(rc);
    }
}

// Runs a search to its end on one record. A search that finds nothing gives the code alone, such
// as "#no_path"; otherwise each match is followed by a space, so the code stands apart from the
// last one.
std::string search(const char *pattern, std::uint16_t mask)
{
    find_record rec{};
    std::string out;
    int rc = dos_find_first(pattern, mask, &rec);
    // The fixture has far fewer than 100 entries, so the limit is reached only by a search that
    // does not end. In that case rc is still 0, the text closes with "#ok" instead of "#no_more",
    // and the row fails rather than hangs.
    for (int n = 0; rc == 0 && n < 100; ++n) {
        out += rec.name;
        out += ':' + hex2(rec.attrib) + ' ';
        rc = dos_find_next(&rec);
    }
    return out + code(rc);
}

std::string attributes(const char *path)
{
    // A marker value that shows whether the service wrote the word. If the call failed, a changed
    // word adds " touched"; if it reported success without writing, the result would be "=EF",
    // which no row expects.
    std::uint16_t word = 0xBEEF;
    int rc = dos_get_attributes(path, &word);
    if (rc == 0)
        return "=" + hex2(word);
    return code(rc) + (word != 0xBEEF ? " touched" : "");
}

// Formats size and stamp on success, the code alone on failure. The first character tells the two
// apart, "=" against "#", and perform relies on that when it picks the size out of this text.
std::string status(const char *path)
{
    std::uint32_t size = 0;
    std::uint32_t time = 0;
    int rc = dos_file_status(path, &size, &time);
    if (rc != 0)
        return code(rc);
    int y, mo, d, h, mi, s;
    // The service packs the stamp into 32 bits. The upper half becomes the first word of the
    // dos_stamp and the lower half the second; exchanging them would give a wrong date and time.
    split_dos_stamp({static_cast<std::uint16_t>(time >> 16), static_cast<std::uint16_t>(time)},
                    &y, &mo, &d, &h, &mi, &s);
    char buf[64];
    // The longest normal result has 31 characters: the sign, ten digits of size, a space, ten for
    // the date, a space and eight for the time. The buffer leaves room beyond that, and snprintf
    // cuts anything longer.
    std::snprintf(buf, sizeof buf, "=%u %04d-%02d-%02d %02d:%02d:%02d", size, y, mo, d, h, mi, s);
    return buf;
}

std::string current_dir(int drive)
{
    char buf[DOS_PATH_SIZE];
    int rc = dos_get_current_dir(drive, buf, sizeof buf);
    // The buffer is not initialised, so it is read only when the service reports success.
    return rc == 0 ? code(rc) + " " + buf : code(rc);
}

int drive_named(const char *path)
{
    // Gives 1 for A, so "D:DATA" is 4 and "Q:\" is 17; a path without a drive gives 0, the current
    // drive. The empty string is tested first because path[1] would lie past its terminator, and
    // one change_dir row does pass an empty path.
    return path[0] != '\0' && path[1] == ':' ? dos_upper(path[0]) - 'A' + 1 : 0;
}

// A failed open, and the reason given for it (the words both give), or none.
std::string failed_open(int h)
{
    // Asked for before anything else is called, so that the reason belongs to the open that has
    // just failed. With no reason the text is the bare "-1", as several create rows expect.
    const char *why = dos_failure_reason();
    return std::to_string(h) + (why != nullptr ? std::string(" (") + why + ")" : "");
}

// One read is enough: the longest contents in the fixture are 6 bytes and the buffer holds 32. An
// empty file gives an empty string.
std::string read_start(int handle)
{
    char buf[32];
    std::uint16_t got = dos_read(handle, buf, sizeof buf);
    // The failure value is no byte count, so it is ruled out before got is used as a length. The
    // length has to be passed because the bytes read carry no terminator.
    return got == DOS_IO_FAILED ? "read failed" : std::string(buf, got);
}

// The first search steps over directories (not "." and ".."); each is searched inside on a
// record of its own while the outer search waits.
std::string nested(const char *pattern, std::uint16_t mask)
{
    // Copies the pattern up to where its last component begins, closing separator included:
    // "C:\*.*" leaves "C:\". The two pointers form a range, so last_component must return a view
    // into pattern itself.
    std::string dir(pattern, last_component(pattern).data());
    find_record outer{};
    std::string out;
    int rc = dos_find_first(pattern, mask, &outer);
    for (; rc == 0; rc = dos_find_next(&outer)) {
        // Files found by the outer search leave no trace in the text. That is why the row on
        // C:\SUB expects DEEP[BOTTOM.DAT] but not INNER.TXT, although the search passes over both.
        if ((outer.attrib & ATTR_DIRECTORY) == 0 || outer.name[0] == '.')
            continue;
        std::string inner_pattern = dir + outer.name + "\\*.*";
        // A fresh record for each directory. If an implementation kept the search position
        // anywhere but in the record, the inner search would disturb the outer one and later
        // directories would be missing or wrong in the text.
        find_record inner{};
        std::string names;
        // The inner search uses the directory mask whatever mask the row gave to the outer one. So
        // SUB lists both DEEP and INNER.TXT, while hidden entries inside would stay out.
        for (int irc = dos_find_first(inner_pattern.c_str(), DIR, &inner); irc == 0;
             irc = dos_find_next(&inner))
            if (inner.name[0] != '.')
                names += (names.empty() ? "" : " ") + std::string(inner.name);
        out += std::string(outer.name) + "[" + names + "] ";
    }
    return out + code(rc);
}

// The copy from from to target (open as to) takes its source's date and time and is closed:
// its status and first bytes as read back.
std::string finish_copy(int from, int to, const char *target)
{
    // Takes over both handles and closes them on each path, so a caller must not use them
    // afterwards.
    std::uint16_t date = 0, time = 0;
    int got_time = dos_get_file_time(from, &date, &time);
    // The stamp is set after the last write, since writing again would give the file a new time.
    // It has to happen before the close because the service works on the open handle.
    int set_time = dos_set_file_time(to, date, time);
    dos_close(from);
    // Both handles are closed before the target is looked up by its path, so that the size and
    // stamp read are those of the finished file and not of one still being written.
    dos_close(to);
    if (got_time != 0 || set_time != 0)
        return "time " + code(got_time) + " " + code(set_time);
    // The target is opened again by name, so the contents shown come from the stored file and not
    // from the copy's buffer.
    int h = dos_open_read(target);
    std::string back = h < 0 ? "-1" : "ok " + read_start(h);
    if (h >= 0)
        dos_close(h);
    return status(target) + " " + back;
}

// Copies through a small buffer with plain reads and writes. The fixture has no COPY.TXT in SUB,
// so the target is a new file.
std::string copy(const char *source)
{
    const char *target = "C:\\SUB\\COPY.TXT";
    int from = dos_open_read(source);
    int to = dos_create(target);
    if (from < 0 || to < 0)
        return "open failed";
    char buf[64];
    // Two values end the loop: 0 at the end of the source, and the failure value, which is not 0
    // and would otherwise be taken as a length. The result of a write is not looked at here; a
    // short write shows up in the size that finish_copy reports.
    for (std::uint16_t got; (got = dos_read(from, buf, sizeof buf)) != 0 && got != DOS_IO_FAILED;)
        dos_write(to, buf, got);
    return finish_copy(from, to, target);
}

// The steps' counts read, then the copy as the plain copy shows it.
std::string copy_between(const char *source, std::uint16_t step)
{
    const char *target = "C:\\SUB\\COPY.TXT";
    int from = dos_open_read(source);
    // With step 0 the second handle is open for reading only, so the service has to refuse it. No
    // target file is created in that case.
    int to = step == 0 ? dos_open_read(source) : dos_create(target);
    if (from < 0 || to < 0)
        return "open failed";
    std::string out;
    // Bounds a service that keeps reporting progress without reaching the end. The longest run the
    // table asks for takes four steps.
    for (int n = 0; n < 100; ++n) {
        std::uint32_t got = 0, put = 0;
        int rc = dos_copy_between(from, to, step, &got, &put);
        if (rc != DOS_COPY_MOVED) {
            out += rc == DOS_COPY_REFUSED ? "refused" : "failed";
            break;
        }
        // The bytes written are added only when they differ from the bytes read, so a step that
        // read 2 and wrote 1 appears as "2/1" and breaks the expected text.
        out += std::to_string(got) + (put != got ? "/" + std::to_string(put) : "") + " ";
        // Tested after the count has been recorded, so that the closing 0 is part of the result.
        if (got == 0)
            break;
    }
    // The first round adds text in either branch, so out is not empty here. A final space means
    // that the last step moved data or met the end, whereas "refused" and "failed" end in a
    // letter. In those cases, and with step 0, there is no finished copy to read back, so the
    // handles are closed here instead of in finish_copy.
    if (step == 0 || out.back() != ' ') {
        dos_close(from);
        dos_close(to);
        return out;
    }
    return out + finish_copy(from, to, target);
}

// Calls one handle service with a number that was not opened. The numbers match the arg column of
// the rows: 0 read, 1 write, 2 get time, 3 set time, 5 copy between two handles, and the remaining
// one, 4, closes.
std::string bad_handle(int service)
{
    // Far above the handles that the few opens of a test would give out. The copy case also uses
    // the next number up, so its two handles differ.
    const int never = 4242;
    char buf[4] = "abc";
    std::uint16_t date = 0, time = 0;
    switch (service) {
    case 0:
        return dos_read(never, buf, 3) == DOS_IO_FAILED ? "failed" : "worked";
    case 1:
        return dos_write(never, buf, 3) == DOS_IO_FAILED ? "failed" : "worked";
    case 2:
        return code(dos_get_file_time(never, &date, &time));
    case 3:
        return code(dos_set_file_time(never, date, time));
    case 5: {
        std::uint32_t got = 0, put = 0;
        // Only a refusal is accepted. A service that tried the copy and failed would print "moved"
        // here and fail the row.
        return dos_copy_between(never, never + 1, 3, &got, &put) == DOS_COPY_REFUSED ? "refused"
                                                                                    : "moved";
    }
    default:
        return code(dos_close(never));
    }
}

// Makes the row's call and turns everything it returned or changed into one text. It expects the
// drives to be built already with the row's current directory, and it may leave them altered.
std::string perform(const row &r)
{
    switch (r.call) {
    case op::search:
        return search(r.path, r.arg);
    case op::attributes:
        return attributes(r.path);
    case op::set: {
        int rc = dos_set_attributes(r.path, r.arg);
        // Reads the word back even when the set failed, so "#denied =20" proves that a refused set
        // changed nothing. If the word cannot be read either, the second code is dropped and a
        // missing file gives only "#not_found".
        std::string after = attributes(r.path);
        return code(rc) + (after[0] == '=' ? " " + after : "");
    }
    case op::exists:
        return dos_exists(r.path) ? "yes" : "no";
    case op::status:
        return status(r.path);
    case op::change_dir: {
        int rc = dos_change_dir(r.path);
        // Asks for the directory of the drive named in the path, which need not be the current
        // drive. Changing to D:\DATA while C is current gives "#ok D:\DATA [C]": D's directory has
        // moved and the current drive has not.
        std::string where = current_dir(drive_named(r.path));
        // Cuts the four characters "#ok " off the front. When the drive does not exist there is no
        // directory to show, and only the change's own code and the current drive remain, as in
        // "#no_path [C]".
        std::string shown = where.rfind("#ok ", 0) == 0 ? " " + where.substr(4) : "";
        return code(rc) + shown + " [" +
               static_cast<char>('A' + dos_get_current_drive() - 1) + "]";
    }
    case op::current_dir:
        return current_dir(r.arg);
    case op::free_space: {
        std::uint16_t avail = 0, total = 0, sectors = 0, bytes = 0;
        // Only the code goes into the text. The amounts depend on the disk behind the drive, so a
        // fixed table could not state them.
        return code(dos_get_free_space(r.arg, &avail, &total, &sectors, &bytes));
    }
    case op::open_read: {
        int h = dos_open_read(r.path);
        if (h < 0)
            return failed_open(h);
        std::string text = "ok " + read_start(h);
        dos_close(h);
        return text;
    }
    case op::open_write:
    case op::create: {
        // Both calls return a handle open for writing, and both must leave an empty file, so they
        // share the checks that follow. They differ over a missing file, which create makes and
        // the other refuses.
        int h = r.call == op::create ? dos_create(r.path) : dos_open_write_truncate(r.path);
        if (h < 0)
            return failed_open(h);
        // Closed before the attributes, status and search below, which reach the file by its path.
        dos_close(h);
        std::string text = "ok";
        if (r.call == op::create)
            text += " " + attributes(r.path);
        std::string st = status(r.path);
        // Takes the digits between "=" and the first space: for "=5 2020-05-17 08:30:00" the space
        // is at position 2, so one character is taken and the text becomes "size 5". A failed
        // status has no size, and its code is shown instead.
        text += st[0] == '=' ? " size " + st.substr(1, st.find(' ') - 1) : " " + st;
        if (r.call == op::create) {
            // Shows the name as a listing gives it, so creating "c:\sub\new.txt" must appear as
            // NEW.TXT. Mask 0 leaves out hidden files, which makes the row over SECRET.TXT prove
            // that create cleared the hidden bit. If nothing is found the text has no space, and
            // substr then keeps the whole code.
            std::string found = search(r.path, 0);
            text += " " + found.substr(0, found.find(' '));
        }
        return text;
    }
    case op::copy:
        return copy(r.path);
    case op::nested:
        return nested(r.path, r.arg);
    case op::run_out: {
        std::string out = search(r.path, r.arg);
        find_record rec{};
        // The helper's record is gone once it returns, so the search is run again on a record kept
        // here. The loop uses up the first #no_more, and the call after it must give the same
        // answer once more.
        dos_find_first(r.path, r.arg, &rec);
        while (dos_find_next(&rec) == 0) {
        }
        return out + " " + code(dos_find_next(&rec));
    }
    case op::bad_handle:
        return bad_handle(r.arg);
    case op::copy_between:
        return copy_between(r.path, r.arg);
    case op::remove_list: {
        int rc = dos_delete(r.path);
        // The listing uses mask 0, so hidden and system entries and directories do not appear. It
        // shows whether the delete changed any other entry's name, which a test of the deleted
        // path alone would miss.
        return code(rc) + " " + search("C:\\*.*", 0);
    }
    case op::remove: {
        int rc = dos_delete(r.path);
        // Whether the entry is still there, asked without a closing separator.
        std::string entry = r.path;
        // Without this, "C:\NOTES.TXT\" would count as gone while the file is still there, because
        // a file's path with a closing separator is not found. Stopping at 3 characters keeps
        // "C:\" whole: cut to "C:" it would name no entry.
        while (entry.size() > 3 && dos_is_separator(entry.back()))
            entry.pop_back();
        return code(rc) + (dos_exists(entry.c_str()) ? " kept" : " gone");
    }
    }
    // Reached only by an op without a case, and no row expects "?". The switch has no default, so
    // compilers that warn about unhandled enumerators can point to an op added without a branch.
    return "?";
}

// Test names and failure lines show the row by its name.
void PrintTo(const row &r, std::ostream *os)
{
    *os << r.name;
}

class services : public ::testing::TestWithParam<row> {
protected:
    // GoogleTest runs this after each row, also when the body skipped or failed. It can therefore
    // run when build_drives was not called or gave up, so remove_drives has to cope with drives
    // that are not there.
    void TearDown() override { remove_drives(); }
};

TEST_P(services, give_the_table_result)
{
    const row &r = GetParam();
    // The mark excuses only the host; the simulated machine still has to give the expected result.
    // The name is turned into a std::string because comparing two character pointers would compare
    // addresses.
    if (r.host_fault != nullptr && std::string(implementation()) == "host")
        GTEST_SKIP() << "known host fault: " << r.host_fault;
    std::string why;
    // A machine that cannot hold the fixture skips the row with the reason given, since a wrong
    // result there would say nothing about the services.
    if (!build_drives(r.cwd, why))
        GTEST_SKIP() << why;
    // perform returns a std::string, so the comparison is by content. Rows that take a drive
    // number or a handle have a null path, which must not be streamed as text.
    EXPECT_EQ(perform(r), r.expect) << "call on " << (r.path ? r.path : "(drive)");
}

INSTANTIATE_TEST_SUITE_P(table, services, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<row> &param) {
                             // GoogleTest needs each of these names to be unique and made of
                             // letters, digits and underscores only, so the name of a new row has
                             // to keep to that.
                             return std::string(param.param.name);
                         });

}  // namespace

// Defined outside the unnamed namespace because the code that builds the drives links to it. The
// span refers to a static array and stays valid for the whole run.
std::span<const entry> tree()
{
    // A directory stands before the entries inside it, so a builder can create the drives in one
    // pass from front to back. A new entry has to keep that order as well as the sorting.
    return fixture;
}

}  // namespace conformance
