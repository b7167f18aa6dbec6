// The trust boundary, as workdir.h says.
#include "workdir.h"

#include "message.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens the current directory and judges it through the open descriptor, so that the checks and
// the returned descriptor, which the caller then owns, concern the same directory.
int open_trusted_directory()
{
    int dir_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat dir;
    if (dir_fd == -1 || fstat(dir_fd, &dir) == -1)
        fail(errno, "cannot open the working directory %s", working_directory_text());
    // Mode 0775 is refused here, while 01777 passes.
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0)
        fail(0,
             "cannot use the directory %s: other users may rename or remove files in it (its "
             "mode %04o, or its ACL, lets group or others write to it, and it is not sticky); "
             "use a directory that only you can write to, or one with the sticky bit (chmod +t)",
             working_directory_text(), static_cast<unsigned>(dir.st_mode & 07777));
    // Needed even for a sticky directory, whose owner may still rename or remove other users'
    // files in it.
    if (dir.st_uid != geteuid() && dir.st_uid != 0)
        fail(0,
             "cannot use the directory %s: it belongs to %s, who may rename or remove files in "
             "it; use a directory of your own",
             working_directory_text(), user_text(dir.st_uid));
    return dir_fd;
}
