// TVX on a Samba share, as Samba itself shows the result: a real smbd on the loopback address
// with "store dos attributes", asked with smbclient's allinfo. Needs root, smbd and smbclient.
#include "e2e_support.h"
#include "peer_tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "attrib/attrib.h"
#include "drives/drives.h"
#include "files/files.h"
#include "host.h"
#include "lookup/lookup.h"
#include "publish/publish.h"
#include "terminal/terminal.h"

namespace {

using e2e::line;

// Samba's binary user.DOSATTRIB of a version (3, 4, 5) with only the attribute word valid.
std::string samba_blob(unsigned version, std::uint32_t attrib)
{
    std::string b(8, '\0');
    b[2] = b[4] = static_cast<char>(version);
    std::uint32_t fields[2] = {0x1, attrib};
    for (std::uint32_t v : fields)
        for (int i = 0; i < 4; ++i)
            b += static_cast<char>(v >> (8 * i));
    b.append(version == 3 ? 36 : version == 4 ? 16 : 8, '\0');
    return b;
}

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool accepting(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The share is the scratch tree's "share": C: is its SRC, A: its BAK.
class samba_share : public e2e::scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "smbd needs root";
        if (!peers::have("smbd") || !peers::have("smbclient"))
            GTEST_SKIP() << "samba or smbclient is not installed";
        for (const char *d : {"share/SRC", "share/BAK", "private", "lock", "state", "cache", "pid",
                              "ncalrpc"})
            dir(d);
        port = free_port();
        conf = at("smb.conf");
        std::ofstream(conf) << "[global]\n"
                               "  server role = standalone server\n"
                               "  map to guest = Bad User\n"
                               "  smb ports = " << port << "\n"
                               "  interfaces = 127.0.0.1\n"
                               "  bind interfaces only = yes\n"
                               "  private dir = " << at("private") << "\n"
                               "  lock directory = " << at("lock") << "\n"
                               "  state directory = " << at("state") << "\n"
                               "  cache directory = " << at("cache") << "\n"
                               "  pid directory = " << at("pid") << "\n"
                               "  ncalrpc dir = " << at("ncalrpc") << "\n"
                               "  log file = " << at("smbd.log") << "\n"
                               "  load printers = no\n"
                               "  printcap name = /dev/null\n"
                               "  disable spoolss = yes\n"
                               "  store dos attributes = yes\n"
                               "[share]\n"
                               "  path = " << at("share") << "\n"
                               "  guest ok = yes\n"
                               "  read only = no\n"
                               "  force user = root\n";
        smbd = fork();
        if (smbd == 0) {
            // A group of its own: smbd ends by signalling its whole process group.
            setpgid(0, 0);
            int log = open(at("smbd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            execlp("smbd", "smbd", "--foreground", "--no-process-group", "--debug-stdout",
                   ("--configfile=" + conf).c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status;
        for (int i = 0; i < 150 && !accepting(port); ++i) {
            if (waitpid(smbd, &status, WNOHANG) == smbd) {
                smbd = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (smbd < 0 || !accepting(port))
            GTEST_SKIP() << "smbd did not start: " << e2e::read_file(at("smbd.out"));
    }
    void TearDown() override
    {
        if (smbd > 0) {
            kill(-smbd, SIGTERM);
            int status;
            for (int i = 0; i < 50 && waitpid(smbd, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            kill(-smbd, SIGKILL);
            waitpid(smbd, &status, 0);
        }
        scratch::TearDown();
    }

    // smbclient's commands on the share; its whole output.
    std::string smb(const std::string &commands)
    {
        return peers::shell("smbclient //127.0.0.1/share -N -p " + std::to_string(port) + " -s " +
                            conf + " -c '" + commands + "' 2>&1");
    }
    // One field of allinfo ("create_time", "attributes"), as Samba shows it.
    std::string info(const std::string &name, const std::string &field)
    {
        std::string all = smb("allinfo " + name);
        std::size_t at = all.find(field + ":");
        if (at == std::string::npos)
            return "<no " + field + " in: " + all + ">";
        std::size_t from = all.find_first_not_of(' ', at + field.size() + 1);
        return all.substr(from, all.find('\n', from) - from);
    }
    // A file Samba made and set: hidden, created 2001-02-03.
    void samba_file(const std::string &name)
    {
        std::string local = at("local.txt");
        std::ofstream(local) << "from samba";
        smb("put " + local + " " + name + "; setmode " + name + " +h; utimes " + name +
            " 2001:02:03-04:05:06 -1 -1 -1");
    }
    e2e::run_result tvx(std::vector<std::string> args)
    {
        return tvx_in("C={T}/share/SRC;A={T}/share/BAK", "share/SRC", std::move(args));
    }

    int port = -1;
    std::string conf;
    pid_t smbd = -1;
};

}  // namespace

// /A clears the archive bit inside Samba's own value: the create time and the hidden bit stay.
TEST_F(samba_share, archive_bit_cleared_keeps_the_create_time)
{
    samba_file("SRC\\\\HIDDEN.TXT");
    ASSERT_EQ(info("SRC\\\\HIDDEN.TXT", "attributes"), "HA (22)");
    std::string created = info("SRC\\\\HIDDEN.TXT", "create_time");
    ASSERT_NE(created.find("2001"), std::string::npos) << created;

    e2e::run_result r = tvx({"*.*", "A:", "/A"});
    EXPECT_NE(r.out.find(line("HIDDEN.TXT", "Copied")), std::string::npos) << r.out;
    EXPECT_EQ(r.code(), 3) << r.out << r.err;
    EXPECT_EQ(info("SRC\\\\HIDDEN.TXT", "attributes"), "H (2)");
    EXPECT_EQ(info("SRC\\\\HIDDEN.TXT", "create_time"), created);
}

// A new copy shows its archive bit; the successor of a replaced copy shows the old one's create
// time and hidden bit with the archive bit of a fresh write.
TEST_F(samba_share, new_copy_and_successor_as_samba_shows_them)
{
    int fd = open(at("share/BAK/NEW.TXT").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(host_mark_new_copy(fd), 0);
    close(fd);
    EXPECT_EQ(info("BAK\\\\NEW.TXT", "attributes"), "A (20)");

    samba_file("BAK\\\\OLD.TXT");
    smb("setmode BAK\\\\OLD.TXT -a");
    ASSERT_EQ(info("BAK\\\\OLD.TXT", "attributes"), "H (2)");
    std::string created = info("BAK\\\\OLD.TXT", "create_time");
    struct stat old_st;
    ASSERT_EQ(stat(at("share/BAK/OLD.TXT").c_str(), &old_st), 0);
    fd = open(at("share/BAK/SUCC.TXT").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(host_take_over_attributes(at("share/BAK/OLD.TXT"), old_st, fd), 0);
    close(fd);
    EXPECT_EQ(info("BAK\\\\SUCC.TXT", "attributes"), "HA (22)");
    EXPECT_EQ(info("BAK\\\\SUCC.TXT", "create_time"), created);
}

// Values of versions 3, 4 and 5 read as Samba reads them: a system file in version 3's form is
// left out of the copy like any system file.
TEST_F(samba_share, versions_3_4_and_5_read_as_samba_reads_them)
{
    struct row {
        const char *name;
        unsigned version;
        std::uint32_t attrib;
        const char *samba_shows;
        bool copied;
    } rows[] = {
        {"V3SYS.TXT", 3, 0x24, "SA (24)", false},
        {"V3HID.TXT", 3, 0x02, "H (2)", true},
        {"V4SYS.TXT", 4, 0x04, "S (4)", false},
        {"V4HID.TXT", 4, 0x22, "HA (22)", true},
        {"V5SYS.TXT", 5, 0x26, "HSA (26)", false},
        {"V5.TXT", 5, 0x20, "A (20)", true},
    };
    for (const row &r : rows) {
        std::string path = at(std::string("share/SRC/") + r.name);
        file(std::string("share/SRC/") + r.name, r.name);
        std::string blob = samba_blob(r.version, r.attrib);
        ASSERT_EQ(setxattr(path.c_str(), "user.DOSATTRIB", blob.data(), blob.size(), 0), 0);
        EXPECT_EQ(info(std::string("SRC\\\\") + r.name, "attributes"), r.samba_shows) << r.name;
    }
    e2e::run_result r = tvx({"*.*", "A:"});
    for (const row &w : rows)
        EXPECT_EQ(r.out.find(w.name) != std::string::npos, w.copied) << w.name << "\n" << r.out;
    EXPECT_EQ(r.code(), 3) << r.out << r.err;
}
