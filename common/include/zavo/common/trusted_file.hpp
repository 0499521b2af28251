// The one rule for files and directories that a privileged check trusts:
// owned by root and writable by nobody else, so no other user can swap what
// they hold.
#pragma once

#include <sys/stat.h>

namespace zavo {

inline bool rootOwnedAndLocked(const struct stat& info) {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace zavo
