/*
 * The bundle's entry point. The bundled program names a fixed program
 * interpreter in /tmp, a directory every local user can write to, so a loader
 * planted there by someone else would run inside the viewer with the user's
 * password on its command line. This launcher makes that path safe to use or
 * does without it, then becomes the program (exec, same process, arguments
 * unchanged), so the exit status is the program's.
 *
 * Statically linked: it must run on a machine that has nothing of ours, and
 * the bundle may not even have a working interpreter path yet.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define INTERPRETER_DIR "/tmp/.quillfrost-appimage-ld"
#define LOADER_NAME "ld-linux-x86-64.so.2"
#define PROGRAM "quillfrost-vncviewer"

extern char **environ;

struct bundle {
    char program[PATH_MAX];     /* bin/quillfrost-vncviewer */
    char loader[PATH_MAX];      /* lib/ld-linux-x86-64.so.2 */
    char library_dir[PATH_MAX]; /* lib */
    char plugin_dir[PATH_MAX];  /* plugins */
    char *loader_bytes;         /* the loader's content, to compare and install */
    size_t loader_size;
};

/* Why the interpreter path cannot be used; a message names the first problem. */
static char problem[256];

static int fail(const char *what)
{
    snprintf(problem, sizeof problem, "%s", what);
    return -1;
}

static int fail_errno(const char *what)
{
    snprintf(problem, sizeof problem, "%s: %s", what, strerror(errno));
    return -1;
}

static void die(const char *what)
{
    fprintf(stderr, PROGRAM ": %s: %s\n", what, strerror(errno));
    exit(127);
}

/* The bundle is the directory this launcher lies in (symbolic links to the
   launcher resolved). */
static void find_bundle(const char *argv0, struct bundle *b)
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
    } else if (!argv0 || !realpath(argv0, self)) {
        die("cannot find the bundle (no /proc and no path in argv[0])");
    }
    char *slash = strrchr(self, '/');
    *slash = '\0';
    const char *top = self[0] ? self : "/";
    if (snprintf(b->program, sizeof b->program, "%s/bin/" PROGRAM, top) >= PATH_MAX
        || snprintf(b->loader, sizeof b->loader, "%s/lib/" LOADER_NAME, top) >= PATH_MAX
        || snprintf(b->library_dir, sizeof b->library_dir, "%s/lib", top) >= PATH_MAX
        || snprintf(b->plugin_dir, sizeof b->plugin_dir, "%s/plugins", top) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        die("cannot use the bundle's path");
    }
}

/* Reads or writes `size` bytes from offset 0 on, through short and
   interrupted transfers. */
static int transfer_all(int fd, char *data, size_t size, int writing)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = writing ? pwrite(fd, data + done, size - done, (off_t)done)
                            : pread(fd, data + done, size - done, (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

static int read_all(int fd, char *data, size_t size)
{
    return transfer_all(fd, data, size, 0);
}

static int write_all(int fd, const char *data, size_t size)
{
    return transfer_all(fd, (char *)data, size, 1);
}

static void read_bundle_loader(struct bundle *b)
{
    int fd = open(b->loader, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0)
        die(b->loader);
    b->loader_size = (size_t)st.st_size;
    b->loader_bytes = malloc(b->loader_size ? b->loader_size : 1);
    if (!b->loader_bytes || read_all(fd, b->loader_bytes, b->loader_size) < 0)
        die(b->loader);
    close(fd);
}

/* Another user may replace entries of a world-writable directory only when it
   has the sticky bit; otherwise our directory in it could be swapped later. */
static int check_tmp(int tmp)
{
    struct stat st;
    if (fstat(tmp, &st) < 0)
        return fail_errno("cannot inspect /tmp");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return fail("/tmp is writable by others and not sticky");
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return fail("/tmp belongs to another user");
    return 0;
}

/* Opens the interpreter directory, creating it when absent, and accepts it
   only as a real directory of ours that nobody else may write to. */
static int open_interpreter_dir(int tmp)
{
    const char *name = INTERPRETER_DIR + sizeof("/tmp/") - 1;
    if (mkdirat(tmp, name, 0700) < 0 && errno != EEXIST)
        return fail_errno("cannot create it");
    int dir = openat(tmp, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return fail("is not a directory (a symbolic link or another kind of file)");
        return fail_errno("cannot open it");
    }
    struct stat st;
    if (fstat(dir, &st) < 0 || !S_ISDIR(st.st_mode)) {
        close(dir);
        return fail("is not a directory");
    }
    if (st.st_uid != geteuid()) {
        close(dir);
        return fail("belongs to another user");
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        close(dir);
        return fail("is writable by other users");
    }
    /* Ours and closed to others: a restrictive umask may have left it
       without our own rights, which is ours to fix. */
    if ((st.st_mode & 07777) != 0700 && fchmod(dir, 0700) < 0) {
        close(dir);
        return fail_errno("cannot set its mode");
    }
    return dir;
}

/* True when the loader in the directory is a regular file of ours (never a
   link), writable by nobody else, with exactly the bundle's bytes. */
static int loader_is_ours(int dir, const struct bundle *b)
{
    int fd = openat(dir, LOADER_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    int ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()
             && !(st.st_mode & (S_IWGRP | S_IWOTH)) && (st.st_mode & S_IXUSR)
             && (size_t)st.st_size == b->loader_size;
    if (ok) {
        char *bytes = malloc(b->loader_size ? b->loader_size : 1);
        ok = bytes && read_all(fd, bytes, b->loader_size) == 0
             && memcmp(bytes, b->loader_bytes, b->loader_size) == 0;
        free(bytes);
    }
    close(fd);
    return ok;
}

/* Moves the new loader to its name. A loader that another launcher put there
   meanwhile is kept when it checks out, as its program may already run on
   it; anything else under the name is replaced. */
static int put_in_place(int dir, const char *temp, const struct bundle *b)
{
    if (renameat2(dir, temp, dir, LOADER_NAME, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno == EEXIST && loader_is_ours(dir, b)) {
        unlinkat(dir, temp, 0);
        return 0;
    }
    /* Also where the file system cannot rename without replacing. */
    return renameat(dir, temp, dir, LOADER_NAME);
}

/* Writes the bundle's loader to a new file in the directory and renames it
   to the loader's name, so that no launcher ever sees a half written loader
   (two launchers may do this at the same moment). */
static int install_loader(int dir, const struct bundle *b)
{
    char temp[64];
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        snprintf(temp, sizeof temp, ".%s.%ld.%u", LOADER_NAME, (long)getpid(), attempt);
        fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd < 0 && errno != EEXIST)
            return fail_errno("cannot install the loader there");
    }
    if (fd < 0)
        return fail("cannot install the loader there: no free temporary name");
    int ok = write_all(fd, b->loader_bytes, b->loader_size) == 0 && fchmod(fd, 0755) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || put_in_place(dir, temp, b) < 0) {
        int saved = errno;
        unlinkat(dir, temp, 0);
        errno = saved;
        return fail_errno("cannot install the loader there");
    }
    return 0;
}

/* 0 once INTERPRETER_DIR/LOADER_NAME is the bundle's loader and only we can
   change it; else -1 with the reason in problem. */
static int prepare_interpreter(const struct bundle *b)
{
    int tmp = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tmp < 0)
        return fail_errno("cannot open /tmp");
    int dir = check_tmp(tmp) < 0 ? -1 : open_interpreter_dir(tmp);
    close(tmp);
    if (dir < 0)
        return -1;
    int result = 0;
    if (!loader_is_ours(dir, b)) {
        result = install_loader(dir, b);
        if (result == 0 && !loader_is_ours(dir, b))
            result = fail("the installed loader does not check out");
    }
    close(dir);
    return result;
}

static int is_variable(const char *entry, const char *name)
{
    size_t length = strlen(name);
    return strncmp(entry, name, length) == 0 && entry[length] == '=';
}

/* The environment minus what would make the bundled loader take libraries
   from the host, plus the bundle's plugin directories in place of any
   others (Qt adds QT_PLUGIN_PATH to its search list). */
static char **program_environment(const struct bundle *b)
{
    static const char *const dropped[] = {"LD_LIBRARY_PATH", "LD_PRELOAD", "LD_AUDIT",
                                          "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH"};
    size_t count = 0;
    while (environ[count])
        ++count;
    char **env = calloc(count + 3, sizeof *env);
    char *plugins = malloc(strlen(b->plugin_dir) + sizeof "QT_PLUGIN_PATH=");
    char *platforms = malloc(strlen(b->plugin_dir) + sizeof "QT_QPA_PLATFORM_PLUGIN_PATH=/platforms");
    if (!env || !plugins || !platforms)
        die("out of memory");
    sprintf(plugins, "QT_PLUGIN_PATH=%s", b->plugin_dir);
    sprintf(platforms, "QT_QPA_PLATFORM_PLUGIN_PATH=%s/platforms", b->plugin_dir);
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        int drop = 0;
        for (size_t d = 0; d < sizeof dropped / sizeof *dropped; ++d)
            drop |= is_variable(environ[i], dropped[d]);
        if (!drop)
            env[kept++] = environ[i];
    }
    env[kept++] = plugins;
    env[kept++] = platforms;
    env[kept] = NULL;
    return env;
}

/* A new argument vector: the `prefix` entries, then argv[0 .. argc-1]. */
static char **program_arguments(int argc, char **argv, const char *const *prefix, size_t prefixes)
{
    char **args = calloc(prefixes + (size_t)argc + 1, sizeof *args);
    if (!args)
        die("out of memory");
    size_t n = 0;
    for (size_t i = 0; i < prefixes; ++i)
        args[n++] = (char *)prefix[i];
    for (int i = 0; i < argc; ++i)
        args[n++] = argv[i];
    args[n] = NULL;
    return args;
}

int main(int argc, char **argv)
{
    char *no_arguments[] = {PROGRAM, NULL};
    if (argc < 1) {
        argc = 1;
        argv = no_arguments;
    }
    struct bundle b;
    find_bundle(argv[0], &b);
    read_bundle_loader(&b);
    char **env = program_environment(&b);

    /* argv[0] goes on unchanged too, so the program names itself as the
       user called it. */
    if (prepare_interpreter(&b) == 0) {
        execve(b.program, program_arguments(argc, argv, NULL, 0), env);
        fail_errno("cannot start the program through it");
    }
    free(b.loader_bytes);

    fprintf(stderr, PROGRAM ": not using " INTERPRETER_DIR " (%s); starting the bundled loader directly\n",
            problem);
    /* The loader's own options, then the program and its arguments; the
       loader hands --argv0 to the program as its argv[0]. */
    const char *const through_loader[] = {b.loader, "--library-path", b.library_dir,
                                          "--argv0", argv[0], b.program};
    execve(b.loader, program_arguments(argc - 1, argv + 1, through_loader, 6), env);
    die(b.loader);
    return 127;
}
