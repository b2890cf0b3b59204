/*
 * start-gate FD PROGRAM [ARGUMENT...]
 *
 * Waits for one byte on file descriptor FD, then becomes PROGRAM with the
 * arguments given (PROGRAM is also its argv[0]). A test starts several
 * programs through gates on one pipe and lets them go at the same moment.
 * Statically linked, so that it runs in a root that holds no libraries.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: start-gate FD PROGRAM [ARGUMENT...]\n", stderr);
        return 125;
    }
    int fd = atoi(argv[1]);
    char go;
    if (read(fd, &go, 1) != 1) {
        perror("start-gate: waiting");
        return 125;
    }
    close(fd);
    execv(argv[2], argv + 2);
    perror(argv[2]);
    return 127;
}
