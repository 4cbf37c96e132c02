// The floor for a rerun: the least any tool must do to find that every copy is current. It lists
// the source directory once and reads the status of each source and of its target by the same
// name, both relative to an open directory so no path is walked twice. Nothing is printed per
// file; one line at the end says how many targets were current.
//
//     floor SOURCE_DIR TARGET_DIR
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static bool newer(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: floor SOURCE_DIR TARGET_DIR\n");
        return 2;
    }
    DIR *source = opendir(argv[1]);
    int target = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source == nullptr || target < 0) {
        std::perror("floor");
        return 2;
    }
    int source_fd = dirfd(source);
    unsigned long current = 0;
    unsigned long stale = 0;
    while (const struct dirent *e = readdir(source)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0')))
            continue;
        struct stat s;
        struct stat t;
        if (fstatat(source_fd, e->d_name, &s, 0) != 0 || !S_ISREG(s.st_mode))
            continue;
        if (fstatat(target, e->d_name, &t, 0) == 0 && !newer(s.st_mtim, t.st_mtim))
            ++current;
        else
            ++stale;
    }
    closedir(source);
    close(target);
    std::printf("%lu current, %lu to copy\n", current, stale);
    return 0;
}
