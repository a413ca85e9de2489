/* The start of a program that runs without the C runtime's start-up (see
   CMakeLists.txt here): the program defines kiv_main, which gets the
   process's command line as Windows keeps it (GetCommandLineW) and returns
   the exit status. No argument vector is built: a program splits the line
   itself where it needs words. */
#ifndef KIV_START_H
#define KIV_START_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

int kiv_main(const wchar_t *command_line);

#ifdef __cplusplus
}
#endif

#endif
