/* The forwarder's entry procedure and its diagnostic line. */
#ifndef KIV_H
#define KIV_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit status of every failure of the forwarder itself. */
#define KIV_EXIT_FAILURE 126

/* The console entry point: the UTF-16 argument vector, the exit status back. */
int kiv_forward_main(int argc, wchar_t **argv);

/* Writes "kiv: <message>[: <detail>]\n" on standard error. */
void kiv_report(const char *message, const char *detail);

#ifdef __cplusplus
}
#endif

#endif
