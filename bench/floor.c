/* The floor of the job: a minimal static C program that makes only the system
 * calls a sound repair needs. It takes descriptors 0-2 (the null device opened
 * until it lands above them) and ignores SIGPIPE and SIGXFSZ; judges the
 * header through a read-only descriptor, both before and after the open
 * checked to be a regular file and, after it, to be neither standard output
 * nor standard error; writes its line; opens the file for writing
 * only when the header matched; reads the header again through the
 * descriptor that writes; writes the byte at offset 8 and closes. It is the
 * yardstick the benchmark measures content-repair against, not a second
 * tool. */
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const unsigned char repairable[9] = {0x1C, 0, 0, 0, 'V', 'R', 'A', 'X', 2};

static int take_standard_descriptors(void) {
    for (;;) {
        const int fd = open("/dev/null", O_RDWR | O_NOCTTY);
        if (fd < 0) {
            return 0;
        }
        if (fd > 2) {
            close(fd);
            return 1;
        }
    }
}

/* The files standard output and standard error write into. */
static struct stat standard_files[2];
static int standard_files_told[2];

/* Standard output or standard error is the file itself. */
static int is_standard_stream(const struct stat* file) {
    for (int i = 0; i < 2; ++i) {
        if (!standard_files_told[i] || (standard_files[i].st_dev == file->st_dev &&
                                        standard_files[i].st_ino == file->st_ino)) {
            return 1;
        }
    }
    return 0;
}

static int open_regular(int flags) {
    struct stat status;
    if (stat("Content.vrax", &status) != 0 || !S_ISREG(status.st_mode)) {
        return -1;
    }
    const int fd = open("Content.vrax", flags | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0 &&
        (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || is_standard_stream(&status))) {
        close(fd);
        return -1;
    }
    return fd;
}

static int matches(int fd) {
    unsigned char header[9];
    return read(fd, header, sizeof header) == (ssize_t)sizeof header &&
           memcmp(header, repairable, sizeof header) == 0;
}

static void say(const char* line) {
    (void)!write(STDOUT_FILENO, line, strlen(line));
}

int main(void) {
    if (!take_standard_descriptors() || signal(SIGPIPE, SIG_IGN) == SIG_ERR ||
        signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        return 1;
    }
    for (int i = 0; i < 2; ++i) {
        standard_files_told[i] = fstat(i + 1, &standard_files[i]) == 0;
    }
    int fd = open_regular(O_RDONLY);
    const int matched = fd >= 0 && matches(fd);
    if (fd >= 0) {
        close(fd);
    }
    if (!matched) {
        say("Not a valid input\n");
        return 0;
    }
    say("Attempting to repair\n");
    fd = open_regular(O_RDWR);
    if (fd < 0) {
        return 1;
    }
    const unsigned char version = 3;
    const int written = matches(fd) && pwrite(fd, &version, 1, 8) == 1;
    return close(fd) == 0 && written ? 0 : 1;
}
