// Pipes to and from real children: round trips, both output streams drained
// at once, large transfers, the end of the data, closed streams, a close
// racing a blocked read, and handles that outlive the record.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zul/errors.h>
#include <zul/process.h>

#include "build_files_win.h"
#include "test_support.h"

namespace {

// Starts the child program in one of its modes and drives its standard streams through the process
// calls. Streams are numbered 0 for input, 1 for output and 2 for errors, and spawn connects each
// to a pipe or to nothing. Where two streams carry much data, a second thread serves one of them,
// because a full pipe blocks its writer. Helper threads are joined before the record is released,
// since they still use it.
std::string child_exe() { return zul_test::build_file_utf8(ZUL_TEST_CHILD_EXE); }

// Taking args by value keeps the pointer array alive until the spawn call returns. The program
// path is worked out once and shared by later calls.
zul_process *spawn(std::vector<const char *> args, bool in, bool out, bool err) {
    static const std::string exe = child_exe();
    zul_process_config c;
    zul_process_config_init(&c);
    c.program = exe.c_str();
    c.args = args.data();
    c.arg_count = args.size();
    c.stdin_mode = in ? ZUL_STDIO_PIPE : ZUL_STDIO_NULL;
    c.stdout_mode = out ? ZUL_STDIO_PIPE : ZUL_STDIO_NULL;
    c.stderr_mode = err ? ZUL_STDIO_PIPE : ZUL_STDIO_NULL;
    return zul_process_spawn(&c);
}

// A read may return any part of the data, so it loops until 0, the end. A negative result is
// recorded as a failure, and the bytes received so far are still returned.
std::string read_all(zul_process *p, int stream) {
    std::string data;
    std::vector<char> buffer(65536);
    for (;;) {
        const int64_t n = zul_process_read(p, stream, buffer.data(), buffer.size());
        if (n <= 0) {
            EXPECT_EQ(n, 0) << zul_test::describe_last_error();
            return data;
        }
        data.append(buffer.data(), static_cast<size_t>(n));
    }
}

// The child writes one 65536-byte chunk over and over, so the alphabet restarts at each chunk.
// 65536 leaves 16 when divided by 26: byte 65535 is p, and byte 65536 is a again, not q.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i % 65536) % 26);
    return s;
}

void expect_error(zul_code code, uint32_t reason, const char *operation, const char *message) {
    zul_test::expect_last_error("zul.process", code, reason, operation, message);
}

TEST(ProcessPipes, EchoRoundTripOf8MiB) {
    zul_test::CleanError clean;
    zul_process *p = spawn({"echo"}, true, true, false);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    const std::string sent = pattern(8u << 20);
    // Writing must overlap with reading. If all 8 MiB were sent first, the echoed data would fill
    // the output pipe, the child would stop reading, and both sides would wait for each other.
    std::thread writer([&] {
        size_t done = 0;
        while (done < sent.size()) {
            // A write may take part of the data, so the loop goes on from what was accepted.
            const int64_t n = zul_process_write(p, sent.data() + done, sent.size() - done);
            ASSERT_GT(n, 0) << zul_test::describe_last_error();
            done += static_cast<size_t>(n);
        }
        // Closing the input is what ends the child's echo loop; without it read_all would not see
        // the end.
        EXPECT_TRUE(zul_process_close_stream(p, 0));
        EXPECT_TRUE(zul_process_close_stream(p, 0)) << "closing twice is fine";
    });
    const std::string back = read_all(p, 1);
    writer.join();
    EXPECT_TRUE(back == sent) << back.size() << " of " << sent.size() << " bytes";
    EXPECT_EQ(zul_process_wait(p, 10000), 0);
    char byte;
    EXPECT_EQ(zul_process_read(p, 1, &byte, 1), 0) << "after the end, the end again";
    zul_process_release(p);
}

TEST(ProcessPipes, BothOutputsDrainedAtOnce) {
    zul_test::CleanError clean;
    zul_process *p = spawn({"flood", "8388608"}, false, true, true);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    std::string err;
    // The child alternates between the two streams in chunks of up to 64 KiB. Reading them one
    // after the other would leave it stuck on the full pipe of the stream that nobody reads.
    std::thread reader([&] { err = read_all(p, 2); });
    const std::string out = read_all(p, 1);
    reader.join();
    EXPECT_TRUE(out == pattern(8u << 20)) << out.size();
    EXPECT_TRUE(err == pattern(8u << 20)) << err.size();
    EXPECT_EQ(zul_process_wait(p, 10000), 0);
    zul_process_release(p);
}

TEST(ProcessPipes, ArgumentsClosedStreamsAndTheEnd) {
    zul_test::CleanError clean;
    zul_process *p = spawn({"exit", "0"}, true, true, false);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    char buffer[16];
    // Stream 0 is the child's input and cannot be read from; 3 and -1 name no stream.
    for (int bad : {0, 3, -1}) {
        EXPECT_EQ(zul_process_read(p, bad, buffer, sizeof buffer), -1);
        expect_error(ZUL_INVALID_ARGUMENT, 1, "read", "process read argument is invalid");
    }
    EXPECT_EQ(zul_process_read(p, 1, nullptr, 1), -1);
    EXPECT_EQ(zul_process_write(nullptr, buffer, 1), -1);
    expect_error(ZUL_INVALID_ARGUMENT, 1, "write", "process write argument is invalid");
    EXPECT_FALSE(zul_process_close_stream(p, 3));
    expect_error(ZUL_INVALID_ARGUMENT, 1, "close", "process close argument is invalid");

    // The checks that follow need the child gone: its output then reads as ended and its input
    // counts as closed.
    ASSERT_EQ(zul_process_wait(p, 10000), 0);
    EXPECT_EQ(zul_process_read(p, 1, buffer, sizeof buffer), 0) << "a broken pipe is the end of the data";
    EXPECT_EQ(zul_process_write(p, "x", 1), -1) << "the wait thread closed the input end";
    expect_error(ZUL_CLOSED, 10, "write", "process pipe is closed");
    EXPECT_EQ(zul_process_write(p, "x", 0), 0) << "nothing to write touches nothing";
    EXPECT_TRUE(zul_process_close_stream(p, 1));
    // After an explicit close a read fails with -1, unlike the 0 for data that has run out.
    EXPECT_EQ(zul_process_read(p, 1, buffer, sizeof buffer), -1);
    expect_error(ZUL_CLOSED, 9, "read", "process pipe is closed");
    // Stream 2 was not piped, yet a read of zero bytes still succeeds.
    EXPECT_EQ(zul_process_read(p, 2, buffer, 0), 0);
    EXPECT_EQ(zul_process_pipe_handle(p, 1), INVALID_HANDLE_VALUE);
    zul_process_release(p);
}

// A read blocked on its private copy survives a close of the stream on
// another thread and ends normally when the child ends.
TEST(ProcessPipes, CloseWhileAReadIsBlocked) {
    zul_test::CleanError clean;
    zul_process *p = spawn({"sleep", "500"}, false, true, false);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    // Differs from both 0 and -1, so a result that was not stored would show.
    int64_t got = -2;
    std::thread reader([&] {
        char buffer[16];
        got = zul_process_read(p, 1, buffer, sizeof buffer);
    });
    // Gives the reader time to block. The child writes nothing and sleeps for 500 ms, so the pipe
    // is still open and empty at the close.
    Sleep(100);
    EXPECT_TRUE(zul_process_close_stream(p, 1));
    reader.join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(zul_process_wait(p, 10000), 0);
    zul_process_release(p);
}

// The caller's duplicate stays valid after the child ended and the record
// released its own end.
TEST(ProcessPipes, PipeHandleOutlivesTheRecord) {
    zul_test::CleanError clean;
    // Five bytes fit into the pipe's buffer, so the child can finish before anyone reads.
    zul_process *p = spawn({"produce", "5"}, true, true, false);
    ASSERT_NE(p, nullptr) << zul_test::describe_last_error();
    // Both handles belong to the caller and are closed at the end of the test, apart from the
    // record's release.
    HANDLE out = zul_process_pipe_handle(p, 1);
    HANDLE in = zul_process_pipe_handle(p, 0);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    EXPECT_EQ(zul_process_pipe_handle(p, 2), INVALID_HANDLE_VALUE) << "not a pipe";
    ASSERT_EQ(zul_process_wait(p, 10000), 0);
    zul_process_release(p); // closes the record's ends
    char buffer[16] = {};
    DWORD n = 0;
    // Bytes already written stay in the pipe after the writer has ended, as long as a read handle
    // is open.
    EXPECT_TRUE(ReadFile(out, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "abcde");
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(in, &flags)) << "still ours to close";
    CloseHandle(out);
    CloseHandle(in);
    EXPECT_EQ(zul_process_pipe_handle(nullptr, 1), INVALID_HANDLE_VALUE);
}

} // namespace
