/* Child processes: the configuration record, spawning, supervision through a
   record with its own wait thread, and stop requests. Windows handles appear
   as void pointers (HANDLE). */
#ifndef ZUL_PROCESS_H
#define ZUL_PROCESS_H

#include <zul/base.h>
#include <zul/errors.h>
#include <zul/time.h>

ZUL_BEGIN_DECLS

typedef uint32_t zul_process_target;
enum { ZUL_PROCESS_DIRECT = 0, ZUL_PROCESS_SHELL = 1 };

typedef uint32_t zul_stdio_mode;
enum {
    ZUL_STDIO_INHERIT = 0, /* the parent's own standard handle of the same kind */
    ZUL_STDIO_PIPE = 1,    /* a new pipe; the parent keeps the other end */
    ZUL_STDIO_NULL = 2,    /* the "NUL" device */
    ZUL_STDIO_HANDLE = 3,  /* a duplicate of the caller's handle */
    ZUL_STDIO_STDOUT = 4   /* standard error only: the child's standard output */
};

/* One environment change: a null value removes the variable. */
typedef struct zul_env_override {
    const char *name;
    const char *value;
} zul_env_override;

/* What to run and how. The caller owns everything in it; spawn keeps nothing. */
typedef struct zul_process_config {
    zul_process_target target;
    const char *program;     /* direct: a bare name is searched for, a path is used as given */
    const char *argv0;       /* direct: the child's first word in place of program */
    const char *const *args; /* the words after the first (direct target) */
    uint64_t arg_count;
    const char *command;         /* shell: the text for cmd.exe /D /S /C */
    const char *workdir;         /* null: the parent's current directory */
    const zul_env_override *env; /* applied in order; the last change of a name wins */
    uint64_t env_count;
    uint8_t inherit_env; /* 1: start from the parent's environment */
    uint8_t new_group;   /* 1: a new process group and a Job of its own */
    uint8_t new_console;
    uint8_t hidden;
    uint8_t terminal; /* never accepted */
    uint32_t terminal_columns;
    uint32_t terminal_rows;
    zul_stdio_mode stdin_mode;
    void *stdin_handle;
    zul_stdio_mode stdout_mode;
    void *stdout_handle;
    zul_stdio_mode stderr_mode;
    void *stderr_handle;
    /* 1: the child is created suspended and runs only when the program file
       it was created from is the file with this identity (volume serial
       number and the file index's two halves, as zul_file_stat gives them);
       otherwise it is
       ended before it runs. A caller that checked a program through a path
       starts exactly the file it checked, even if the path now leads
       elsewhere. A batch program runs in cmd.exe, which opens the script by
       its name once it runs: the script checked is the one the name leads to
       when the child is made. */
    uint8_t check_image;
    uint64_t image_volume_serial;
    uint64_t image_file_index;
    uint64_t image_file_index_high;
    /* Windows, direct target: UTF-16 units put on the command line after the
       first word and the quoted args exactly as they are, neither converted
       nor quoted, so that a wrapper hands its own caller's words on as they
       were typed (zul_command_line_rest finds them). A tail that begins with
       a space or tab follows the args as it stands. One that begins with
       anything else was glued to the caller's quoted first word: with no
       args it follows the child's first word, which is then quoted, so that
       every splitter reads it as it read the caller's line; after args a
       blank comes first, and its text reads as words of its own. Refused for
       a batch program, whose line cmd.exe parses by rules of its own, and by
       platforms without such lines. */
    const uint16_t *command_tail;
    uint64_t command_tail_len;
    /* 1: no wait thread. The child's end is seen by those who ask: the waits
       wait on the child themselves, and the state, status and stop requests
       look first. For a caller that is its child's only waiter, which then
       pays for no thread and no hand-over between threads. */
    uint8_t caller_waits;
    /* Windows, direct target: 1: started by the shell's default verb
       (ShellExecuteExW) rather than CreateProcessW, as Explorer and cmd.exe
       start a program whose manifest asks for administrator rights: the
       system then asks the user. The shell starts it with the caller's own
       environment (no env changes are taken) and the workdir or the caller's
       folder, in a console of its own (no inherited streams, no pseudo
       terminal), in no Job of the runtime's (no new_group); its command line
       is its program, quoted, a blank and the words after the first (so text
       glued to the first word comes apart from it). With check_image the
       image is checked once the child exists, which the shell does not let
       happen before it runs: a child from another file is ended at once. A
       user who declines the prompt makes the spawn fail with ZUL_CANCELLED
       and the reason ZUL_PROCESS_R_ELEVATION. */
    uint8_t through_shell;
} zul_process_config;

/* Reasons of the "zul.process" errors. */
enum {
    ZUL_PROCESS_R_NULL = 1,        /* a null record, process or output */
    ZUL_PROCESS_R_CONFIG = 2,      /* target, streams or console flags invalid; workdir not UTF-8 */
    ZUL_PROCESS_R_COMMAND = 3,     /* program, arguments or command line */
    ZUL_PROCESS_R_ENVIRONMENT = 4, /* environment names or block */
    ZUL_PROCESS_R_STDIO = 5,       /* a standard stream could not be prepared */
    ZUL_PROCESS_R_LAUNCH = 6,      /* handle list, Job, creation, telling the image, resume */
    ZUL_PROCESS_R_WAIT = 8,        /* the wait thread's wait or exit code; status while running */
    ZUL_PROCESS_R_READ = 9,        /* reading a closed or failing output stream */
    ZUL_PROCESS_R_WRITE = 10,      /* writing a closed or failing input stream */
    ZUL_PROCESS_R_CLOSE = 11,      /* a pipe end could not be closed */
    ZUL_PROCESS_R_STOP = 12,       /* interrupt, kill, kill tree */
    ZUL_PROCESS_R_TERMINAL = 14,   /* pseudo-terminal mode */
    ZUL_PROCESS_R_WAITER = 15,     /* the wait thread could not be set up */
    ZUL_PROCESS_R_TOO_LARGE = 16,  /* the command line: over 32767 UTF-16 units with its terminator */
    ZUL_PROCESS_R_IMAGE = 17,      /* with check_image: the child was created from another program file */
    ZUL_PROCESS_R_ELEVATION = 18   /* the program asks for elevation (start it through_shell); the prompt declined */
};

/* Where the words after the first begin in a command line of len UTF-16
   units, so that the rest may be passed on as it stands. A quoted first
   word ends right after its closing quote, as msvcrt.dll and
   CommandLineToArgvW end it (what follows may be glued to it: the Universal
   C Runtime reads that as more of the first word, the others as the first
   argument, and each will read it so again after a quoted name). An unquoted
   first word ends as the Universal C Runtime ends it: a double quote
   switches quoting on and off, a backslash is an ordinary character, and the
   first space or tab outside quotes ends it. The result is that offset, or
   len when the line has none (a NUL unit ends the line as well). */
uint64_t zul_command_line_rest(const uint16_t *line, uint64_t len);

/* The words of a command line of len UTF-16 units as the C runtimes split
   a line into argv. The first word ends where zul_command_line_rest says,
   its double quotes dropped. After it, blanks outside quotes separate words; 2n
   backslashes and a double quote give n backslashes and switch quoting,
   2n+1 give n and a literal quote; inside quotes, two double quotes give
   one; other backslashes are ordinary; a NUL unit ends the line. A
   null-terminated vector of NUL-terminated words, *count of them (at least
   the first), in one
   block that zul_free releases; null, with the error raised, when memory
   runs out. */
uint16_t **zul_command_line_words(const uint16_t *line, uint64_t len, uint64_t *count);

/* Whether a program path names a batch file (.bat or .cmd, in any case,
   trailing dots and spaces ignored), which runs in cmd.exe; false for null
   or a text that is not UTF-8. */
bool zul_process_is_batch(const char *program);

/* Defaults: direct target, inherited environment and streams, a new process
   group and Job, 120 by 30 terminal (unused). */
bool zul_process_config_init(zul_process_config *config);
bool zul_process_config_init_shell(zul_process_config *config, const char *command);

typedef uint32_t zul_exit_outcome;
enum { ZUL_EXITED = 1, ZUL_WAIT_FAILED = 3 };

typedef uint32_t zul_stop_level;
enum { ZUL_STOP_NONE = 0, ZUL_STOP_INTERRUPT = 1, ZUL_STOP_GRACEFUL = 2, ZUL_STOP_KILL = 3, ZUL_STOP_KILL_TREE = 4 };

typedef struct zul_exit_status {
    zul_exit_outcome outcome;
    uint32_t exit_code; /* the child's 32-bit exit code; all bits set when unread */
    uint32_t reserved0;
    zul_stop_level stop_level; /* the highest stop that had succeeded when the end was recorded */
    uint32_t reserved1;
} zul_exit_status;

typedef struct zul_process zul_process;

/* A running child with one caller reference, or null with nothing started. */
zul_process *zul_process_spawn(const zul_process_config *config);
/* As zul_process_spawn, by a spawn compiled for one form alone: a direct
   target whose program is a path (no search), the caller's own standard
   streams, no new process group, console, hidden window or terminal, and
   caller_waits set (no wait thread); a configuration that asks for
   anything else is refused (ZUL_INVALID_ARGUMENT, ZUL_PROCESS_R_CONFIG)
   before any check but the null one. Arguments, tail, environment,
   folder, image check and through_shell work as there. For a caller that
   starts one checked program and waits for it itself (the forwarder),
   which then links none of the rest. */
zul_process *zul_process_spawn_plain(const zul_process_config *config);

/* 0: ended (status available); 1: the deadline passed first; -1: failure. */
int zul_process_wait(zul_process *process, int64_t ms);
int zul_process_wait_forever(zul_process *process);
int zul_process_wait_until(zul_process *process, zul_deadline deadline);

bool zul_process_status(zul_process *process, zul_exit_status *out);
uint32_t zul_process_state(zul_process *process); /* 0 running, 1 exited (also for null) */
uint32_t zul_process_id(zul_process *process);
void *zul_process_handle(zul_process *process);     /* borrowed */
zul_error *zul_process_error(zul_process *process); /* a new reference, or null */

/* Stop requests succeed without acting once the child has ended, except a
   tree kill, which still ends what the child left running in its Job. */
bool zul_process_interrupt(zul_process *process);
bool zul_process_stop(zul_process *process);
bool zul_process_kill(zul_process *process);
bool zul_process_kill_tree(zul_process *process);

/* Pipes of a child started with ZUL_STDIO_PIPE. Streams: 0 input, 1 output,
   2 error. Each transfer runs on a private copy of the stored end, so a close
   on another thread affects only the next transfer. */

/* Bytes read from stream 1 or 2 (at most 0xFFFFFFFF in one call); 0 at the
   end of the data (the child's side is gone) or for a length of 0; -1 on
   failure ("process pipe is closed" once the stream was closed). */
int64_t zul_process_read(zul_process *process, int stream, void *buffer, size_t len);

/* Bytes written to the child's input; -1 on failure, also after the child
   ended (its input end is then closed). */
int64_t zul_process_write(zul_process *process, const void *buffer, size_t len);

/* Closes the parent's end of a stream; closing twice is fine. */
bool zul_process_close_stream(zul_process *process, int stream);

/* A private duplicate of a stream's end, owned by the caller, who closes it
   with CloseHandle; it stays valid whatever happens to the record. The
   invalid handle value (all bits set) for a closed stream, another stream
   number or a null process. */
void *zul_process_pipe_handle(zul_process *process, int stream);

zul_process *zul_process_retain(zul_process *process);
void zul_process_release(zul_process *process);

ZUL_END_DECLS

#endif
