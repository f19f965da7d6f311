#!/usr/bin/env bash
# The operating system is reached only through src/platform (and by sim/ and
# tests/, which are not the program): a port to another system replaces that
# one folder. Fails naming each call or header found elsewhere in src/.
#   system_calls_test.sh SOURCE_DIR
set -euo pipefail
src="$1/src"
# POSIX and Linux calls whose names are no member of ours: found however written.
distinct='openat|creat|pread|pread64|pwrite|pwrite64|writev|readv|lseek|fsync|fdatasync|ftruncate|fstat|lstat|statvfs|
fstatvfs|statfs|renameat|unlink|unlinkat|rmdir|symlink|readlink|realpath|fchmod|chown|fchown|umask|flock|lockf|fcntl|
ioctl|dup2|socketpair|mkfifo|mmap|munmap|sigaction|sigprocmask|getpid|getppid|getuid|geteuid|getgid|getegid|getpwuid|
getpwnam|isatty|ttyname|tcgetattr|tcsetattr|cfmakeraw|getsockopt|setsockopt|getaddrinfo|freeaddrinfo|getnameinfo|
gethostname|execv|execvp|waitpid|opendir|readdir|closedir'
# Names that Qt classes and ours use too (a window's close(), a file's write()):
# the system's when called as ::name().
shared='open|close|read|write|sync|truncate|stat|rename|mkdir|link|chmod|access|dup|pipe|kill|raise|signal|poll|
select|socket|connect|bind|listen|accept|uname|fork|mount|umount'
distinct=$(tr -d '\n' <<<"$distinct")
shared=$(tr -d '\n' <<<"$shared")
headers='unistd|fcntl|pwd|grp|netdb|poll|termios|dirent|pty|csignal|signal|arpa/[a-z]+|netinet/[a-z]+|sys/[a-z]+'
found=$(grep -rnE --include='*.cpp' --include='*.h' \
            -e "(^|[^A-Za-z0-9_.>:])(::)?($distinct)\\(" \
            -e "(^|[^A-Za-z0-9_])::($shared)\\(" \
            -e "^#include <($headers)(\\.h)?>" "$src" |
        grep -v "^$src/platform/" |
        grep -vE "^[^:]+:[0-9]+:\s*(//|\\*)" || true)
if [ -n "$found" ]; then
    echo "the operating system reached outside src/platform:" >&2
    echo "$found" >&2
    exit 1
fi
echo "no system call or system header outside src/platform, sim/ and tests/"
