// Scratch directories, drive tables and small mounted filesystems for the host service tests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "attrib/attrib.h"
#include "drives/drives.h"
#include "files/files.h"
#include "host.h"
#include "lookup/lookup.h"
#include "publish/publish.h"
#include "services/services.h"
#include "terminal/terminal.h"

namespace services_test {

inline std::string make_scratch_dir()
{
    char pattern[] = "/tmp/tvx-host-XXXXXX";
    const char *dir = mkdtemp(pattern);
    return dir != nullptr ? dir : "";
}

inline void write_host_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_host_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool host_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Makes drive C the given host directory (and the current drive).
inline void use_drive_c(const std::string &dir)
{
    std::string error;
    std::string table = "C=" + dir;
    ASSERT_EQ(host_reset_drives(table.c_str(), dir.c_str(), error), 0) << error;
}

// A scratch directory that is drive C for the length of a test, removed afterwards.
class scratch_drive : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_scratch_dir();
        ASSERT_FALSE(dir.empty());
        use_drive_c(dir);
        host_reset_for_tests();
    }
    void TearDown() override
    {
        for (const std::string &m : mounts)
            umount2(m.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Mounts a tmpfs of the given size on dir/name; the reason in why when it cannot.
    bool mount_tmpfs(const std::string &name, const std::string &size, std::string &mounted,
                     std::string &why)
    {
        mounted = dir + "/" + name;
        mkdir(mounted.c_str(), 0755);
        std::string options = "size=" + size;
        if (mount("tmpfs", mounted.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
            return false;
        }
        mounts.push_back(mounted);
        return true;
    }

    // Makes an image with the mkfs command line given (image path appended), loop-mounts it as
    // type on dir/name.
    bool mount_image(const std::string &mkfs, const std::string &type, const std::string &name,
                     std::string &mounted, std::string &why)
    {
        std::string image = dir + "/" + name + ".img";
        mounted = dir + "/" + name;
        mkdir(mounted.c_str(), 0755);
        std::string make = "truncate -s 8M " + image + " && " + mkfs + " " + image +
                           " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            why = "cannot make a filesystem image (" + mkfs + ")";
            return false;
        }
        std::string mount_cmd =
            "mount -t " + type + " -o loop " + image + " " + mounted + " >/dev/null 2>&1";
        if (std::system(mount_cmd.c_str()) != 0) {
            why = "cannot loop-mount a " + type + " image here (no loop devices or no privilege)";
            return false;
        }
        mounts.push_back(mounted);
        return true;
    }

    std::string dir;
    std::vector<std::string> mounts;
};

}  // namespace services_test
