// DOS names of host names: plain names, aliases, their stability, lookups, and the directory
// cache kept true across the program's own creates and deletes.
#include "drive_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>

#include <fcntl.h>

namespace {

using drive_test::scratch_tree;

// Every host name of the directory with the DOS name it is shown under.
std::map<std::string, std::string> names_of(const std::string &host_dir)
{
    std::map<std::string, std::string> out;
    auto listing = host_listing_of(host_dir);
    EXPECT_TRUE(listing);
    if (!listing)
        return out;
    for (const host_dir_entry &e : listing->entries)
        if (!e.removed)
            out[std::string(listing->host_name(e))] = listing->dos_name(e);
    return out;
}

class names : public scratch_tree {
protected:
    void SetUp() override
    {
        scratch_tree::SetUp();
        dir("d");
        drives("C={T}/d", "d");
    }
    void create(const std::string &name) { file("d/" + name); }
};

TEST_F(names, mapping_table)
{
    struct row {
        const char *host;
        const char *dos;  // exact, or a regular expression when it starts with '^'
    } rows[] = {
        {"README.TXT", "README.TXT"},
        {"readme.txt", "^RE~[0-9A-Z]{5}\\.TXT$"},  // a case variant of a name before it
        {"Readme.txt", "^RE~[0-9A-Z]{5}\\.TXT$"},
        {"notes.doc", "NOTES.DOC"},
        {"MiXeD.Doc", "MIXED.DOC"},
        {"A", "A"},
        {"~$!#%&'()", "^\\$!~[0-9A-Z]{5}$"},  // nine valid characters: too long
        {"{X}-@^_`.~1", "{X}-@^_`.~1"},
        {"report for march 0001.text", "^RE~[0-9A-Z]{5}\\.TEX$"},
        {"ABCDEFGHI", "^AB~[0-9A-Z]{5}$"},
        {"X.TOOLONG", "^X~[0-9A-Z]{6}\\.TOO$"},
        {"archive.tar.gz", "^AR~[0-9A-Z]{5}\\.GZ$"},  // several dots
        {".bashrc", "^BA~[0-9A-Z]{5}$"},               // a leading dot
        {".x.conf", "^X~[0-9A-Z]{6}\\.CON$"},
        {"a b.c", "^AB~[0-9A-Z]{5}\\.C$"},          // a space
        {"caf\xc3\xa9.txt", "^CA~[0-9A-Z]{5}\\.TXT$"},  // non-ASCII
        {"\xe6\x97\xa5\xe6\x9c\xac", "^~[0-9A-Z]{7}$"},
        {"tab\there", "^TA~[0-9A-Z]{5}$"},  // a control character never reaches a DOS name
        {"back\\slash", "^BA~[0-9A-Z]{5}$"},
        {"dot.", "^DO~[0-9A-Z]{5}$"},
        {"...", "^~[0-9A-Z]{7}$"},
    };
    for (const row &r : rows)
        create(r.host);
    auto shown = names_of(at("d"));
    ASSERT_EQ(shown.size(), std::size(rows)) << "every host name is shown";
    std::set<std::string> seen;
    for (const row &r : rows) {
        const std::string &dos = shown[r.host];
        if (r.dos[0] == '^')
            EXPECT_TRUE(std::regex_match(dos, std::regex(r.dos))) << r.host << " -> " << dos;
        else
            EXPECT_EQ(dos, r.dos) << r.host;
        EXPECT_TRUE(is_valid_83(dos)) << dos;
        EXPECT_TRUE(seen.insert(dos).second) << "shown twice: " << dos;
        // Looking the DOS name up finds the entry shown under it.
        host_target t;
        ASSERT_EQ(host_resolve(dos.c_str(), t), 0) << dos;
        EXPECT_TRUE(t.exists) << dos;
        EXPECT_EQ(t.host_name, r.host) << dos;
    }
}

TEST_F(names, aliases_depend_on_the_name_alone)
{
    const char *long_names[] = {"report for march 0001.text", "report for march 0002.text",
                                ".profile", "Makefile.am", "notes.txt~"};
    for (const char *n : long_names)
        create(n);
    auto before = names_of(at("d"));
    // Hundreds of other names, similar ones among them, come and go.
    for (int i = 0; i < 300; ++i)
        create("report for march " + std::to_string(1000 + i) + ".text");
    create("REPORT.TEX");
    auto after = names_of(at("d"));
    for (const char *n : long_names)
        EXPECT_EQ(after[n], before[n]) << n;
    std::set<std::string> distinct;
    for (auto &[host, dos] : after)
        distinct.insert(dos);
    EXPECT_EQ(distinct.size(), after.size());
    // The same name in another directory gets the same alias.
    dir("d/other");
    file("d/other/report for march 0001.text");
    EXPECT_EQ(names_of(at("d/other"))["report for march 0001.text"],
              before["report for march 0001.text"]);
}

TEST_F(names, clash_with_a_real_name_is_settled_deterministically)
{
    char first[DOS_NAME_SIZE];
    char second[DOS_NAME_SIZE];
    host_alias_of("long file name.txt", 0, first);
    host_alias_of("long file name.txt", 1, second);
    ASSERT_STRNE(first, second);
    create("long file name.txt");
    create(first);  // a real file that happens to carry the alias: it keeps its own name
    auto shown = names_of(at("d"));
    EXPECT_EQ(shown[first], first);
    EXPECT_EQ(shown["long file name.txt"], second);
    // Read again from scratch: the same outcome.
    host_dircache_clear();
    EXPECT_EQ(names_of(at("d")), shown);
}

TEST_F(names, case_variant_gets_the_plain_name_back_when_the_first_goes)
{
    create("NOTES.TXT");
    create("notes.txt");
    host_target t;
    ASSERT_EQ(host_resolve("NOTES.TXT", t), 0);
    EXPECT_EQ(t.host_name, "NOTES.TXT");
    ASSERT_EQ(unlink(at("d/NOTES.TXT").c_str()), 0);
    host_note_removed(at("d"), "NOTES.TXT");
    ASSERT_EQ(host_resolve("NOTES.TXT", t), 0);
    EXPECT_TRUE(t.exists);
    EXPECT_EQ(t.host_name, "notes.txt");
}

// A remembered lookup answers as the call it remembers did: the errno some other failed call
// left must not turn a missing name into one that cannot be searched for.
TEST_F(names, remembered_lookup_answers_as_it_did)
{
    dir("d/SUB");
    struct row {
        const char *path;
        int result;
    } rows[] = {
        {"GONE.TXT", 0},                          // a missing last name: no error, not there
        {"GONE\\X.TXT", DOS_ERR_PATH_NOT_FOUND},  // a missing directory on the way
        {"SUB\\GONE.TXT", 0},                     // a missing name below a directory
    };
    for (const row &r : rows) {
        host_target t;
        ASSERT_EQ(host_resolve(r.path, t), r.result) << r.path;
        errno = EACCES;  // as a refused access check leaves it
        EXPECT_EQ(host_resolve(r.path, t), r.result) << r.path << ", remembered";
        EXPECT_FALSE(t.exists) << r.path;
    }
}

// Names past the first block of the listing's text: every entry, whether its DOS name is its own
// host name, its upper-cased form or an alias, is found both ways.
TEST_F(names, large_directory_maps_both_ways)
{
    std::vector<std::string> made;
    for (int i = 0; i < 3000; ++i) {
        char name[64];
        if (i % 3 == 0)
            std::snprintf(name, sizeof name, "F%05d.DAT", i);  // its own DOS name
        else if (i % 3 == 1)
            std::snprintf(name, sizeof name, "g%05d.dat", i);  // upper-cased
        else
            std::snprintf(name, sizeof name, "a long name for the listing %05d.text", i);
        create(name);
        made.push_back(name);
    }
    auto shown = names_of(at("d"));
    ASSERT_EQ(shown.size(), made.size());
    std::set<std::string> distinct;
    int dir_fd = host_dir_handle(3, at("d"));
    for (const std::string &host : made) {
        const std::string &dos = shown[host];
        EXPECT_TRUE(distinct.insert(dos).second) << host << " -> " << dos;
        std::string found;
        struct stat lst;
        EXPECT_EQ(host_find_entry(at("d"), dir_fd, dos, found, lst), 0) << dos;
        EXPECT_EQ(found, host) << dos;
        char back[DOS_NAME_SIZE];
        ASSERT_TRUE(host_dos_name_of(at("d"), host, back)) << host;
        EXPECT_STREQ(back, dos.c_str()) << host;
    }
}

// The cache stays true across our own creates and deletes without reading the directory again,
// and notices what others do.
TEST_F(names, cache_follows_own_changes_in_place_and_notices_others)
{
    for (int i = 0; i < 50; ++i)
        create("file" + std::to_string(i) + ".txt");
    const host_listing *read_once = host_listing_of(at("d")).get();

    for (int i = 0; i < 200; ++i) {
        std::string name = "NEW" + std::to_string(i) + ".TXT";
        int fd = open(at("d/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        close(fd);
        host_note_created(at("d"), name);
        // Creating under the DOS name makes it findable at once, through the listing too.
        std::string host_name;
        struct stat lst;
        EXPECT_EQ(host_find_entry(at("d"), host_dir_handle(3, at("d")), name, host_name, lst), 0) << name;
    }
    ASSERT_EQ(unlink(at("d/NEW7.TXT").c_str()), 0);
    host_note_removed(at("d"), "NEW7.TXT");
    auto listing = host_listing_of(at("d"));
    EXPECT_EQ(listing.get(), read_once) << "own changes must not force a new reading";
    std::size_t live = 0;
    for (const host_dir_entry &e : listing->entries)
        live += !e.removed;
    EXPECT_EQ(live, 249u);
    EXPECT_TRUE(std::is_sorted(listing->entries.begin(), listing->entries.end(),
                               [&listing](const host_dir_entry &a, const host_dir_entry &b) {
                                   return std::strcmp(listing->dos_name(a), listing->dos_name(b)) < 0;
                               }));
    listing.reset();

    // Someone else adds a lower-case name and removes one of ours.
    create("theirs.txt");
    ASSERT_EQ(unlink(at("d/NEW8.TXT").c_str()), 0);
    host_target t;
    ASSERT_EQ(host_resolve("THEIRS.TXT", t), 0);
    EXPECT_TRUE(t.exists);
    EXPECT_EQ(t.host_name, "theirs.txt");
    ASSERT_EQ(host_resolve("NEW8.TXT", t), 0);
    EXPECT_FALSE(t.exists);
    auto fresh = names_of(at("d"));
    EXPECT_EQ(fresh.size(), 249u);
    EXPECT_EQ(fresh.count("NEW7.TXT"), 0u);
}

// A plain name the cached listing does not hold is asked of that listing, with no status read
// of its own: the listing must be read anew once the directory changed, by whoever changed it.
TEST_F(names, plain_name_missing_from_the_listing_is_seen_once_made)
{
    create("OLD.TXT");
    host_target t;
    ASSERT_EQ(host_resolve("NEW.TXT", t), 0);
    EXPECT_FALSE(t.exists);
    create("NEW.TXT");
    ASSERT_EQ(unlink(at("d/OLD.TXT").c_str()), 0);
    host_forget_lookups();  // the next decision
    ASSERT_EQ(host_resolve("NEW.TXT", t), 0);
    EXPECT_TRUE(t.exists);
    EXPECT_EQ(t.host_name, "NEW.TXT");
    ASSERT_EQ(host_resolve("OLD.TXT", t), 0);
    EXPECT_FALSE(t.exists);
}

TEST_F(names, search_keeps_its_listing_while_files_are_created)
{
    for (int i = 0; i < 5; ++i)
        create("F" + std::to_string(i) + ".TXT");
    find_record rec;
    ASSERT_EQ(dos_find_first("*.*", 0, &rec), 0);
    std::vector<std::string> seen{rec.name};
    int fd = open(at("d/A0.TXT").c_str(), O_WRONLY | O_CREAT, 0666);
    close(fd);
    host_note_created(at("d"), "A0.TXT");
    while (dos_find_next(&rec) == 0)
        seen.push_back(rec.name);
    EXPECT_EQ(seen, (std::vector<std::string>{"F0.TXT", "F1.TXT", "F2.TXT", "F3.TXT", "F4.TXT"}));
    EXPECT_TRUE(dos_exists("A0.TXT"));
}

// Which host names a target's filesystem holds as they are: every name of up to 255 bytes where
// names are POSIX's; where they fold case (FAT, exFAT, SMB), none of the characters Windows
// refuses, no trailing dot or space, only UTF-8.
TEST(copy_names, names_a_filesystem_holds)
{
    constexpr long ext4 = 0xEF53, vfat = 0x4d44, exfat = 0x2011BAB0, smb2 = 0xFE534D42;
    struct row {
        std::string name;
        bool on_ext4, on_fat;
    } rows[] = {
        {"Annual Report 2026.txt", true, true},
        {"budget.txt", true, true},
        {"caf\xc3\xa9 \xe2\x82\xac.txt", true, true},  // é and €
        {"a:b.txt", true, false},
        {"what?.txt", true, false},
        {"tab\there", true, false},
        {"quote\".txt", true, false},
        {"back\\slash", true, false},
        {"ends with a dot.", true, false},
        {"ends with a space ", true, false},
        {"latin1 \xe9.txt", true, false},  // no UTF-8
        {"cut \xe2\x82", true, false},     // a sequence cut short
        {std::string(255, 'n'), true, true},
        {std::string(256, 'n'), false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(host_name_fits(r.name, ext4), r.on_ext4);
        for (long fat : {vfat, exfat, smb2})
            EXPECT_EQ(host_name_fits(r.name, fat), r.on_fat);
    }
    EXPECT_FALSE(host_folds_case(ext4));
    EXPECT_TRUE(host_folds_case(vfat) && host_folds_case(exfat) && host_folds_case(smb2));
}

}  // namespace
