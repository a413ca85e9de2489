/* The forwarder's entry procedure and its diagnostic line. */
#ifndef KIV_H
#define KIV_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit status of every failure of the forwarder itself. */
#define KIV_EXIT_FAILURE 126

/* The console entry point: the UTF-16 argument vector, the exit status back. */
int kiv_forward_main(int argc, wchar_t **argv);

/* Set to 1 by the console handler, taken back to 0 by the wait loop. */
extern uint32_t kiv_interrupt_pending;

/* The kill-on-close Job that holds the forwarder and everything it starts;
   null before it is set up and after a normal end released it. */
extern void *kiv_job;

/* Console control handler: Ctrl+C (0) and Ctrl+Break (1) mark an interrupt
   for the child and keep the forwarder running (nonzero); any other event is
   left to the next handler (0). */
int kiv_console_handler(unsigned long event);

/* Writes "kiv: <message>[: <detail>]\n" on standard error. */
void kiv_report(const char *message, const char *detail);

#ifdef __cplusplus
}
#endif

#endif
