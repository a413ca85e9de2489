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

/* The entry point: the UTF-16 argument vector and the command line the C
   runtime split it from (GetCommandLineW), the exit status back. A program
   target gets the line's words after the first exactly as they stand; a
   batch target, or a run with a null line, gets argv's words converted,
   checked and quoted afresh. */
int kiv_forward_run(int argc, wchar_t **argv, const wchar_t *command_line);

/* The same for a caller that has only the argument vector. */
int kiv_forward_main(int argc, wchar_t **argv);

/* The windowed forwarder's entry point, for a windowed command: as
   kiv_forward_run, but with no console handler, its diagnostic on standard
   error when it has one and in a message box otherwise, and a hidden window
   through which a session end lets the command close itself. */
int kiv_forward_run_windowed(int argc, wchar_t **argv, const wchar_t *command_line);

/* Set to 1 by the console handler, taken back to 0 by the wait loop, which
   then keeps the Job armed: what the command leaves running ends with the
   forwarder. */
extern uint32_t kiv_interrupt_pending;

/* The kill-on-close Job that holds the forwarder and everything it starts;
   null before it is set up and after a normal end released it. */
extern void *kiv_job;

/* Console control handler. The console gives each event to the command as
   well, so nothing is passed on. Ctrl+C (0) and Ctrl+Break (1) mark an
   interrupt and keep the forwarder running (nonzero). Close (2), logoff (5)
   and shutdown (6) mark it too, wait up to 5 seconds for the command to end
   its own handling, and are then left to the next handler (0), which ends the
   forwarder and, through the Job, what is left of the tree. Any other event
   is left to the next handler at once. */
int kiv_console_handler(unsigned long event);

/* Writes "kiv: <message>[: <detail>]\n" on standard error. */
void kiv_report(const char *message, const char *detail);

#ifdef __cplusplus
}
#endif

#endif
