// A scratch tree on the host, and drive tables over it, for the drive, name, search and
// attribute tests.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "attrib/attrib.h"
#include "drives/drives.h"
#include "files/files.h"
#include "host.h"
#include "lookup/lookup.h"
#include "publish/publish.h"
#include "services/services.h"
#include "terminal/terminal.h"

namespace drive_test {

// Gives each test its own directory under /tmp, helpers that fill it by relative path, and a drive
// table pointing into it. A derived SetUp has to call this one first, since every helper builds
// its path from top. TearDown resets the drives before it deletes the tree.
class scratch_tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tvx-a-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        // Resolves symbolic links, so top stays the real path even where /tmp is itself a link.
        ASSERT_NE(realpath(pattern, real), nullptr);
        top = real;
    }
    void TearDown() override
    {
        std::string error;
        host_reset_drives(nullptr, "/", error);
        std::error_code ec;
        // With the error_code overload a failed removal does not throw out of TearDown.
        std::filesystem::remove_all(top, ec);
    }

    std::string at(const std::string &rel) const { return rel.empty() ? top : top + "/" + rel; }
    void file(const std::string &rel, const std::string &content = "")
    {
        std::ofstream(at(rel), std::ios::binary) << content;
    }
    void dir(const std::string &rel) { std::filesystem::create_directories(at(rel)); }
    void link(const std::string &target, const std::string &rel)
    {
        ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0) << rel;
    }
    void dosattrib(const std::string &rel, const std::string &value)
    {
        // The length is passed explicitly, so a NUL within the value is stored too:
        // std::string("0x22", 5) writes five bytes.
        ASSERT_EQ(setxattr(at(rel).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0)
            << rel;
    }
    // Sets the drive table, with "{T}" standing for the scratch tree.
    void drives(std::string table, const std::string &cwd_rel)
    {
        // Replaces every occurrence, so "C={T}/c" becomes "C=" + top + "/c"; it ends because top
        // contains no "{T}".
        for (std::size_t p; (p = table.find("{T}")) != std::string::npos;)
            table.replace(p, 3, top);
        std::string error;
        std::string cwd = at(cwd_rel);
        ASSERT_EQ(host_reset_drives(table.c_str(), cwd.c_str(), error), 0) << error;
    }

    std::string top;
};

}  // namespace drive_test
