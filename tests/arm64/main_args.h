/* The words of the program's command line as msvcrt's start-up splits them,
   for the ARM64 test programs, which start at the forwarders' own entry
   point and so have no argv of their own. */
#pragma once

#include <wchar.h>

typedef struct {
    int new_mode;
} StartupInfo;
int __wgetmainargs(int *argc, wchar_t ***argv, wchar_t ***env, int expand, StartupInfo *info);

/* argc, or -1 when msvcrt could not split the line. */
static inline int main_args(wchar_t ***argv) {
    int argc = 0;
    wchar_t **env = NULL;
    StartupInfo info = {0};
    return __wgetmainargs(&argc, argv, &env, 0, &info) < 0 ? -1 : argc;
}
