/* peak_rss COMMAND...: runs the command and prints its peak resident set in
 * KiB. A small parent keeps the figure the command's own: what a fork copies
 * before the exec counts too. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    printf("%ld\n", usage.ru_maxrss);
    return 0;
}
