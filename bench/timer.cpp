// velmo-timer: times one run of a command for the races in bench/, as a shell cannot without
// adding its own cost. Usage: velmo-timer OUT COMMAND [ARG...]
// Starts COMMAND with posix_spawn (which does not copy the caller's memory map, as a shell's fork
// does: on a virtual machine that copy alone takes milliseconds), its standard output written to
// the file OUT and its standard error discarded, waits for it, and prints one line:
// "WALL_US PEAK_KB CPU_US": microseconds from the start to the exit, the peak resident memory,
// and the user + system time. Exits 0 when the command could be run, whatever its own status.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s OUT COMMAND [ARG...]\n", argv[0]);
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[2], strerror(rc));
    return 1;
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("wait4");
      return 1;
    }
  }
  auto end = std::chrono::steady_clock::now();
  long long wall = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
  long long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                  usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  printf("%lld %ld %lld\n", wall, usage.ru_maxrss, cpu);
  return 0;
}
