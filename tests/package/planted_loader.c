/*
 * Stands in for a loader that someone else planted at the bundle's program
 * interpreter path. Statically linked, so that it would run even in a root
 * that holds nothing but the bundle: if anything ever executes it, it leaves
 * the marker file and fails loudly.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    int fd = open("/tmp/planted-loader-ran", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        if (write(fd, "ran\n", 4) != 4)
            perror("planted loader");
        close(fd);
    }
    fputs("planted loader ran\n", stderr);
    return 66;
}
