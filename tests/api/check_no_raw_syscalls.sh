#!/usr/bin/env bash
# Fails when the library's layers above the platform or the tools make a
# system call of their own: every one goes through the platform's core and
# its call table, where the test seam can fail it.
#
#   check_no_raw_syscalls.sh SOURCE_DIR
#
# A call is a known system call (or a libc call that makes one, such as
# isatty or posix_spawn) named as a function: `name(` or `::name(`, not a
# member (`.name(`, `->name(`) and not inside a // comment; and the
# std::filesystem calls that reach the file system.
set -euo pipefail
src=$1
dirs=(common writer host recording facade capi tools)
calls='open|openat|creat|close|read|write|pread|pwrite|pread64|pwrite64|readv|writev|lseek'
calls+='|fsync|fdatasync|sync_file_range|fstat|stat|lstat|fstatat|statx|access|faccessat'
calls+='|fcntl|flock|lockf|ftruncate|truncate|fallocate|posix_fallocate|mmap|munmap|mremap'
calls+='|madvise|msync|mprotect|unlink|unlinkat|rename|renameat|mkdir|rmdir|link|symlink'
calls+='|readlink|opendir|fdopendir|readdir|getdents|getdents64|ioctl|isatty|poll|ppoll|select'
calls+='|epoll_wait|inotify_init|inotify_init1|inotify_add_watch|sigaction|signal|sigprocmask'
calls+='|pthread_sigmask|sigpending|kill|fork|vfork|execv|execvp|execve|posix_spawn|posix_spawnp'
calls+='|waitpid|wait|dup|dup2|dup3|pipe|pipe2|getrlimit|setrlimit|sysconf|fopen|freopen|renameat2'
pattern="(^|[^A-Za-z0-9_.>])(::|std::)?($calls)\("
fs='(std::)?(filesystem|fs)::(exists|is_directory|is_regular_file|file_size|status|symlink_status|directory_iterator|recursive_directory_iterator|remove|remove_all|rename|create_directory|create_directories|resize_file|copy_file|canonical|weakly_canonical|last_write_time)\b'
# The example program shows users the public API and links only the shared
# library; what it does with files around that is its own.
skip='tools/stream_example.cc'
status=0
count=0
while IFS= read -r -d '' file; do
  [ "${file#"$src"/}" = "$skip" ] && continue
  # Drop // comments and string literals before matching.
  hits=$(sed -e 's#//.*$##' -e 's/"\([^"\\]\|\\.\)*"/""/g' "$file" |
         grep -nE "$pattern|$fs" || true)
  if [ -n "$hits" ]; then
    while IFS= read -r line; do
      echo "${file#"$src"/}:$line" >&2
      count=$((count + 1))
    done <<<"$hits"
    status=1
  fi
done < <(cd "$src" && find "${dirs[@]/#/$src/}" -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print0 2>/dev/null)
if [ $status -ne 0 ]; then
  echo "FAILED: $count raw system calls outside platform/ (use the platform's core)" >&2
else
  echo "no raw system call outside platform/"
fi
exit $status
