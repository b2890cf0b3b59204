// Runs a program and reports how it ended and its peak resident memory:
//
//     quillfrost-peakmemory REPORT PROGRAM [ARGUMENT...]
//
// REPORT is written when the program has ended, with the lines
// "exit-status N" (or "signal N" when a signal ended it) and "peak-kib N",
// the kernel's peak resident size of the program (ru_maxrss). The launcher
// ends with the program's exit status, or 128 + the signal's number. The
// program's standard streams are the launcher's, and it is killed if the
// launcher dies first.
#include <cerrno>
#include <cstdio>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static void runProgram(pid_t launcher, char **argv)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != launcher)
        _exit(127);
    execv(argv[0], argv);
    perror(argv[0]);
    _exit(127);
}

static bool writeReport(const char *path, int status, const rusage &usage)
{
    FILE *report = fopen(path, "w");
    if (!report)
        return false;
    if (WIFSIGNALED(status))
        fprintf(report, "signal %d\n", WTERMSIG(status));
    else
        fprintf(report, "exit-status %d\n", WEXITSTATUS(status));
    fprintf(report, "peak-kib %ld\n", usage.ru_maxrss);
    return fclose(report) == 0;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "Usage: %s REPORT PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const pid_t launcher = getpid();
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 2;
    }
    if (child == 0)
        runProgram(launcher, argv + 2);

    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("wait4");
            return 2;
        }
    }
    if (!writeReport(argv[1], status, usage))
        perror(argv[1]);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
