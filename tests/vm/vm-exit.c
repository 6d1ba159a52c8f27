/* Ends the test VM at once, after the console has sent everything: on amd64
 * through QEMU's isa-debug-exit port (QEMU then exits with (CODE<<1)|1), on arm64
 * (the virt machine has no such port) and as a fallback through the sysrq reset,
 * which QEMU started with -no-reboot turns into its own exit. Either way skips
 * the shutdown path, where the bcache driver waits for devices still held open.
 * The test's status reaches the harness through the console marker. */
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <sys/io.h>
#endif

int main(int argc, char **argv)
{
    int code = argc > 1 ? atoi(argv[1]) : 0;
    int fd = open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        tcdrain(fd);
        close(fd);
    }
    sync();
#if defined(__x86_64__)
    if (ioperm(0xf4, 4, 1) == 0) {
        outl((unsigned)code, 0xf4);
    }
#else
    (void)code;
#endif
    fd = open("/proc/sysrq-trigger", O_WRONLY);
    if (fd >= 0 && write(fd, "b", 1) == 1) {
        pause();
    }
    return 1;
}
