/*
 * peak CMD [ARG...]: runs CMD with its standard output on /dev/null and
 * prints its wall time in seconds, its peak resident size in KiB (what
 * /proc shows as VmHWM, kept by the kernel as the child's ru_maxrss) and its
 * exit status. The peak includes what the child was before its exec, a copy
 * of this small process, so it adds about a MiB at most.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(const struct timespec *t)
{
	return (double)t->tv_sec + (double)t->tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
	struct timespec start, end;
	struct rusage usage;
	int status;
	pid_t pid;

	if (argc < 2) {
		fprintf(stderr, "usage: peak CMD [ARG...]\n");
		return 2;
	}
	clock_gettime(CLOCK_MONOTONIC, &start);
	pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);

		if (null < 0 || dup2(null, 1) < 0)
			_exit(127);
		execvp(argv[1], argv + 1);
		_exit(127);
	}
	if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) {
		perror("peak");
		return 2;
	}
	clock_gettime(CLOCK_MONOTONIC, &end);
	printf("%.6f %ld %d\n", seconds(&end) - seconds(&start), usage.ru_maxrss,
	       WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
	return 0;
}
