// Named pipes: instances, clients, messages, overlapped completion, busy
// instances, waiting, disconnection and broken connections.
#include <cstring>
#include <string>
#include <vector>

#include "kernel_helpers.h"

namespace {

// Runs the Win32 named pipe calls with both ends of the pipe in one process. A fixture gives a
// test its pipe name, opens server instances and clients, and keeps their handles for closing at
// teardown. Most tests open the instance, then the client, and then settle the server's connect
// with ExpectConnected, which needs the client to be there already. Send and Receive carry one
// message per call and wait out a pending operation, so they serve blocking and overlapped handles
// alike. Expected failures are checked by reading the last error right after the call, before
// another call can replace it.
constexpr DWORD kBuffer = 1024;

// An OVERLAPPED with its own manual-reset event.
struct Async {
    // Manual reset keeps the event set after a wait, so a waiting thread and a later Signalled()
    // can both see the same completion.
    Async() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    // A pending operation still uses ov and its event, so an Async has to outlive the operation
    // started with it.
    ~Async() { CloseHandle(ov.hEvent); }
    // A copy would close the same event twice, and a pending operation is known by the address of
    // its OVERLAPPED.
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;
    // With the default of 0 this only polls. A time-out and a failed wait both give false.
    bool Signalled(DWORD ms = 0) const { return WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0; }
    OVERLAPPED ov{};
};

class PipeTest : public kt::KernelTest {
protected:
    // Tests that open a pipe per case put a new name here themselves; Server and Client read the
    // member at each call.
    void SetUp() override { name = L"\\\\.\\pipe\\" + Name("vzpipe"); }
    // Closes what is still listed, so a handle that a test closes early has to go through Close or
    // it would be closed twice.
    void TearDown() override
    {
        for (HANDLE h : handles)
            CloseHandle(h);
    }

    // A failed open is passed through unlisted, with nothing called in between, so the caller can
    // compare the result and still read the open's last error.
    HANDLE Keep(HANDLE h)
    {
        if (h != INVALID_HANDLE_VALUE)
            handles.push_back(h);
        return h;
    }
    // The handle leaves the list before it is closed, since its value may be given out again and
    // TearDown would then close a stranger. The loop stops at the erase, which invalidates the
    // iterator.
    void Close(HANDLE h)
    {
        for (auto it = handles.begin(); it != handles.end(); ++it) {
            if (*it == h) {
                handles.erase(it);
                break;
            }
        }
        CloseHandle(h);
    }
    // Passing 0 as extraOpenMode gives a blocking server handle. The timeout is not a limit on
    // this call; it is what WaitNamedPipeW uses when asked for the pipe's default.
    HANDLE Server(DWORD instances = 1, DWORD extraOpenMode = FILE_FLAG_OVERLAPPED, DWORD timeout = 5000,
                  DWORD type = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, LPSECURITY_ATTRIBUTES sa = nullptr)
    {
        return Keep(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | extraOpenMode, type | PIPE_WAIT, instances,
                                     kBuffer, kBuffer, timeout, sa));
    }
    // A client handle starts in byte read mode even on a message pipe. Without
    // FILE_FLAG_OVERLAPPED its reads and writes block.
    HANDLE Client(DWORD flags = 0)
    {
        return Keep(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr));
    }
    // Switches the new client to message read mode. A failed open skips the switch and is returned
    // as it is, for the caller to assert on.
    HANDLE MessageClient(DWORD flags = 0)
    {
        HANDLE client = Client(flags);
        DWORD mode = PIPE_READMODE_MESSAGE;
        if (client != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
        }
        return client;
    }
    // The instance's overlapped connect, for a client that comes before it.
    static void ExpectConnected(HANDLE server)
    {
        // A client that opened the pipe first makes the connect return FALSE with
        // ERROR_PIPE_CONNECTED, which means a working connection. Without a client the call would
        // go pending on this local OVERLAPPED.
        Async connect;
        EXPECT_FALSE(ConnectNamedPipe(server, &connect.ov));
        EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());
    }
    // One WriteFile makes one message on a message pipe.
    static void Send(HANDLE h, const std::string& text)
    {
        DWORD written = 0;
        Async async;
        // On a blocking handle the call returns only when the write is done, OVERLAPPED or not. On
        // an overlapped one it may go pending, and the wait below keeps async and the text alive
        // until the end.
        BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, &async.ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(h, &async.ov, &written, TRUE);
        EXPECT_TRUE(ok) << GetLastError();
        EXPECT_EQ(text.size(), written);
    }
    // One ReadFile, so at most one message in message read mode. A message longer than size ends
    // in ERROR_MORE_DATA and fails the expectation here.
    static std::string Receive(HANDLE h, DWORD size = 2048)
    {
        // Sized in full beforehand, because a pending read writes into this storage; it is cut to
        // the count received at the end.
        std::string buffer(size, '\0');
        DWORD read = 0;
        Async async;
        BOOL ok = ReadFile(h, buffer.data(), size, &read, &async.ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING)
            ok = GetOverlappedResult(h, &async.ov, &read, TRUE);
        EXPECT_TRUE(ok) << GetLastError();
        buffer.resize(read);
        return buffer;
    }

    std::wstring name;
    std::vector<HANDLE> handles;
};

TEST_F(PipeTest, MessagesKeepTheirBoundariesBothWays)
{
    // No overlapped flag, so the connect below can do without an OVERLAPPED.
    HANDLE server = Server(1, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = MessageClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    // The client came before the server's (blocking) connect.
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_CONNECTED), GetLastError());

    // All four messages are written before the first read. They have to fit the pipe's buffers, or
    // a blocking write would wait for a reader that comes later on this same thread: 8 bytes go
    // one way and 301 the other.
    Send(server, "one");
    Send(server, "three");
    Send(client, std::string(300, 'x'));
    Send(client, "z");
    EXPECT_EQ("one", Receive(client));
    EXPECT_EQ("three", Receive(client));
    EXPECT_EQ(std::string(300, 'x'), Receive(server));
    EXPECT_EQ("z", Receive(server));
}

TEST_F(PipeTest, AMessageLongerThanTheBufferIsReadInPieces)
{
    struct Read {
        DWORD error;
        DWORD count;
    };
    struct Case {
        const char* what;
        bool clientMessageMode;
        std::vector<Read> reads; // of 40 bytes each
        std::string rest;        // what a last large read gets
    };
    // A message of 100 bytes, then "next": message mode keeps the two apart;
    // byte mode reads on into the next message.
    const Case cases[] = {
        {"message read mode", true, {{ERROR_MORE_DATA, 40}, {ERROR_MORE_DATA, 40}, {ERROR_SUCCESS, 20}}, "next"},
        {"byte read mode", false, {{ERROR_SUCCESS, 40}, {ERROR_SUCCESS, 40}, {ERROR_SUCCESS, 24}}, ""},
    };
    // The two messages make 104 bytes. Message mode reads 40, 40 and 20, stops at the boundary,
    // and leaves "next" for the last read. Byte mode reads 40, 40 and 24, the last being 20 bytes
    // of the first message and the 4 of "next".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The instance of the previous case stays open until TearDown and was created as the only
        // one allowed, so each case needs its own name.
        name = L"\\\\.\\pipe\\" + Name(c.clientMessageMode ? "vzpipe_m" : "vzpipe_b");
        HANDLE server = Server();
        ASSERT_NE(INVALID_HANDLE_VALUE, server);
        HANDLE client = c.clientMessageMode ? MessageClient() : Client();
        ASSERT_NE(INVALID_HANDLE_VALUE, client);
        std::string message;
        for (int i = 0; i < 100; ++i)
            message += static_cast<char>('a' + i % 26);
        Send(server, message);
        Send(server, "next");

        DWORD left = 0, avail = 0;
        // A peek takes nothing out of the pipe. Only a lower bound is checked, so it does not
        // matter whether the second message is counted too.
        ASSERT_TRUE(PeekNamedPipe(client, nullptr, 0, nullptr, &avail, &left));
        EXPECT_GE(avail, 100u);

        std::string got;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            char buffer[40];
            DWORD read = 0;
            SetLastError(0);
            BOOL ok = ReadFile(client, buffer, sizeof buffer, &read, nullptr);
            // The last error is looked at only when the read failed, as a successful call need not
            // set it.
            EXPECT_EQ(c.reads[i].error, ok ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError()) << i;
            EXPECT_EQ(c.reads[i].count, read) << i;
            got.append(buffer, read);
        }
        // In byte mode nothing is left by now, and another read on this blocking client would not
        // return.
        if (!c.rest.empty())
            got += Receive(client);
        EXPECT_EQ(message + "next", got);
    }
}

TEST_F(PipeTest, AnOverlappedReadOfALongMessageReportsMoreDataWithItsCount)
{
    HANDLE server = Server();
    HANDLE client = MessageClient(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    ExpectConnected(server);
    Async read;
    char buffer[8];
    DWORD count = 0;
    // Started before anything is sent, so it has to go pending; the count comes later from
    // GetOverlappedResult.
    BOOL ok = ReadFile(client, buffer, sizeof buffer, nullptr, &read.ov);
    ASSERT_FALSE(ok);
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    Send(server, "0123456789AB");
    ASSERT_TRUE(read.Signalled(5000));
    // The 12-byte message fills the 8-byte buffer and the operation ends with ERROR_MORE_DATA. The
    // result is FALSE, yet the count is valid, and the other 4 bytes stay in the pipe for the next
    // read.
    EXPECT_FALSE(GetOverlappedResult(client, &read.ov, &count, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(8u, count);
    EXPECT_EQ(0, std::memcmp(buffer, "01234567", 8));
    EXPECT_EQ("89AB", Receive(client));
}

TEST_F(PipeTest, AnOverlappedConnectCompletesWhenAClientComes)
{
    HANDLE server = Server();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    Async connect;
    // No client exists yet, so the connect goes pending instead of reporting ERROR_PIPE_CONNECTED.
    EXPECT_FALSE(ConnectNamedPipe(server, &connect.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_FALSE(connect.Signalled());
    EXPECT_FALSE(HasOverlappedIoCompleted(&connect.ov));

    HANDLE client = MessageClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    ASSERT_TRUE(connect.Signalled(5000));
    EXPECT_TRUE(HasOverlappedIoCompleted(&connect.ov));
    // GetOverlappedResult needs a place for a count, but it says nothing for a connect and is not
    // checked.
    DWORD count = 99;
    EXPECT_TRUE(GetOverlappedResult(server, &connect.ov, &count, FALSE));

    // A read waits for the message, a write completes at once.
    Async read;
    char buffer[64];
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &read.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_FALSE(read.Signalled(50));
    Send(client, "request");
    ASSERT_TRUE(read.Signalled(5000));
    EXPECT_TRUE(GetOverlappedResult(server, &read.ov, &count, FALSE));
    EXPECT_EQ(7u, count);
    Async write;
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(server, "reply", 5, &written, &write.ov));
    EXPECT_EQ(5u, written);
    // The event is set even though the write completed at once.
    EXPECT_TRUE(write.Signalled());
    EXPECT_EQ("reply", Receive(client));
}

// A pending read completes into its OVERLAPPED and sets its event whoever
// waits: nobody (after a wait on it has given up), a thread waiting on it
// among other events, a thread that another event wakes first; and the end
// of the operation (cancel, the client gone) ends a wait on it too.
TEST_F(PipeTest, APendingReadCompletesWhoeverWaitsForIt)
{
    enum class Waiter { Nobody, AmongOthers, WokenByAnother, Cancelled, ClientGone };
    for (Waiter waiter :
         {Waiter::Nobody, Waiter::AmongOthers, Waiter::WokenByAnother, Waiter::Cancelled, Waiter::ClientGone}) {
        SCOPED_TRACE(static_cast<int>(waiter));
        HANDLE server = Server();
        HANDLE client = MessageClient();
        ASSERT_NE(INVALID_HANDLE_VALUE, client);
        ExpectConnected(server);
        // The thread below refers to read, other and woken of this round, so each case that starts
        // it joins it before the round ends.
        Async read;
        // Zeroed so that the 7 bytes of "request" are followed by a terminator for the string
        // comparison.
        char buffer[64] = {};
        EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &read.ov));
        ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
        // A wait that gives up leaves the read to complete all the same.
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(read.ov.hEvent, 20));

        HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Starts as a value that no case expects, so a thread that never stored its result cannot
        // pass.
        DWORD woken = WAIT_FAILED;
        HANDLE thread = nullptr;
        if (waiter != Waiter::Nobody) {
            thread = kt::Start([&] {
                // The order fixes the results: WAIT_OBJECT_0 means the other event and
                // WAIT_OBJECT_0 + 1 the read's.
                const HANDLE both[2] = {other, read.ov.hEvent};
                woken = WaitForMultipleObjects(2, both, FALSE, 30000);
                return DWORD{0};
            });
            Sleep(50); // most likely waiting by now; the outcome is the same if not
        }
        DWORD count = 0;
        switch (waiter) {
        case Waiter::Nobody:
            Send(client, "request");
            // Looks only at the status in the OVERLAPPED, never at the event, for at most 500 x 10
            // ms, or 5 seconds.
            for (int i = 0; i < 500 && !HasOverlappedIoCompleted(&read.ov); ++i)
                Sleep(10);
            EXPECT_TRUE(HasOverlappedIoCompleted(&read.ov));
            break;
        case Waiter::AmongOthers:
            Send(client, "request");
            kt::Join(thread);
            EXPECT_EQ(WAIT_OBJECT_0 + 1, woken);
            break;
        case Waiter::WokenByAnother:
            SetEvent(other);
            // The 10 seconds are shorter than the thread's own 30, so a thread that missed the
            // event is told apart from one that merely timed out.
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000)) << "the other event did not end the wait";
            EXPECT_FALSE(HasOverlappedIoCompleted(&read.ov));
            Send(client, "request"); // also the end of a wait that the event did not end
            kt::Join(thread);
            EXPECT_EQ(WAIT_OBJECT_0, woken);
            EXPECT_TRUE(read.Signalled(5000));
            break;
        case Waiter::Cancelled:
            // Ends just the operation that belongs to this OVERLAPPED.
            EXPECT_TRUE(CancelIoEx(server, &read.ov));
            kt::Join(thread);
            EXPECT_EQ(WAIT_OBJECT_0 + 1, woken);
            EXPECT_FALSE(GetOverlappedResult(server, &read.ov, &count, FALSE));
            EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
            break;
        case Waiter::ClientGone:
            // Goes through Close to leave the handle list too; the end of the round must then not
            // close this client again.
            Close(client);
            kt::Join(thread);
            EXPECT_EQ(WAIT_OBJECT_0 + 1, woken);
            EXPECT_FALSE(GetOverlappedResult(server, &read.ov, &count, FALSE));
            EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
            break;
        }
        if (waiter != Waiter::Cancelled && waiter != Waiter::ClientGone) {
            EXPECT_TRUE(GetOverlappedResult(server, &read.ov, &count, FALSE)) << GetLastError();
            EXPECT_EQ(7u, count);
            EXPECT_STREQ("request", buffer);
        }
        CloseHandle(other);
        // Every round uses the same name with a single instance, so this one has to be gone before
        // the next Server() can succeed.
        DisconnectNamedPipe(server);
        Close(server);
        if (waiter != Waiter::ClientGone)
            Close(client);
    }
}

TEST_F(PipeTest, CancelIoEndsAPendingReadAsAborted)
{
    HANDLE server = Server();
    HANDLE client = Client();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    ExpectConnected(server);
    Async read;
    char buffer[16];
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &read.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    // CancelIo reaches the operations that the calling thread started on the handle, and this read
    // was started here.
    EXPECT_TRUE(CancelIo(server));
    DWORD count = 0;
    // Waits for the cancelled read to end, after which buffer and read may go out of scope.
    EXPECT_FALSE(GetOverlappedResult(server, &read.ov, &count, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
}

TEST_F(PipeTest, TheEleventhClientOfTenInstancesFindsThePipeBusy)
{
    std::vector<HANDLE> servers;
    for (int i = 0; i < 10; ++i) {
        servers.push_back(Server(10));
        ASSERT_NE(INVALID_HANDLE_VALUE, servers.back()) << i;
    }
    // All ten instances exist, so an eleventh is refused with the same error that a client gets
    // when no instance is free.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Server(10));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());
    for (int i = 0; i < 10; ++i)
        ASSERT_NE(INVALID_HANDLE_VALUE, Client()) << i;
    EXPECT_EQ(INVALID_HANDLE_VALUE, Client());
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());
    // Every instance has its own client.
    for (HANDLE s : servers)
        ExpectConnected(s);
}

TEST_F(PipeTest, WaitNamedPipeTimesOutWhileEveryInstanceIsTaken)
{
    struct Case {
        const char* what;
        DWORD timeout;
        long long expectMs;
    };
    // The pipe's default time-out is 300 ms.
    const Case cases[] = {{"explicit", 200, 200}, {"pipe's default", NMPWAIT_USE_DEFAULT_WAIT, 300}};
    // The 300 ms given here are what the second case waits for.
    HANDLE server = Server(1, FILE_FLAG_OVERLAPPED, 300);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    // Takes the only instance; with one free, WaitNamedPipeW would return at once.
    ASSERT_NE(INVALID_HANDLE_VALUE, Client());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        long long start = kt::NowMs();
        EXPECT_FALSE(WaitNamedPipeW(name.c_str(), c.timeout));
        EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), GetLastError());
        // Only a lower bound, less some slack for the clock's ticks, as a busy machine may return
        // later.
        EXPECT_GE(kt::NowMs() - start, c.expectMs - kt::kTickSlackMs);
    }
}

TEST_F(PipeTest, WaitNamedPipeReturnsWhenAnInstanceIsOfferedAgain)
{
    HANDLE server = Server();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE first = Client();
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    ExpectConnected(server);
    HANDLE thread = kt::Start([server]() -> DWORD {
        Sleep(200);
        // The disconnect alone does not make the instance available. The connect after it does,
        // and that ends the main thread's wait.
        DisconnectNamedPipe(server);
        Async connect;
        ConnectNamedPipe(server, &connect.ov);
        // Completes only when the main thread opens its new client below, as WaitNamedPipeW itself
        // connects nothing. Exit code 0 says that the client came.
        return connect.Signalled(10000) ? 0 : 1;
    });
    long long start = kt::NowMs();
    EXPECT_TRUE(WaitNamedPipeW(name.c_str(), NMPWAIT_WAIT_FOREVER));
    EXPECT_GE(kt::NowMs() - start, 200 - kt::kTickSlackMs);
    ASSERT_NE(INVALID_HANDLE_VALUE, Client());
    EXPECT_EQ(0u, kt::ExitCodeOf(thread));
}

TEST_F(PipeTest, NoServerMeansFileNotFound)
{
    EXPECT_EQ(INVALID_HANDLE_VALUE, Client());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // A name without any instance fails at once as not found, instead of running into the
    // time-out.
    EXPECT_FALSE(WaitNamedPipeW(name.c_str(), 100));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // The name goes with its last instance.
    HANDLE server = Server();
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    Close(server);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Client());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(PipeTest, AWriterWhoseReaderDoesNotReadGoesPending)
{
    HANDLE server = Server();
    HANDLE client = MessageClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    ExpectConnected(server);
    const std::string message(512, 'm');
    // Each Async is allocated on its own, so its OVERLAPPED keeps its address while the vector
    // grows.
    std::vector<std::unique_ptr<Async>> writes;
    bool pending = false;
    // How much is taken before a write goes pending is left open. The loop stops at the first
    // pending write, so only the last one can be waiting, and 512 writes are the limit.
    while (!pending && writes.size() < 512) {
        writes.push_back(std::make_unique<Async>());
        BOOL ok = WriteFile(server, message.data(), 512, nullptr, &writes.back()->ov);
        if (!ok) {
            ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
            pending = true;
        }
    }
    ASSERT_TRUE(pending) << "every write completed at once";
    EXPECT_FALSE(writes.back()->Signalled(100));
    // Reads every message, the pending one included; emptying the pipe is what lets the last write
    // finish.
    for (std::size_t i = 0; i < writes.size(); ++i)
        ASSERT_EQ(message, Receive(client)) << i;
    ASSERT_TRUE(writes.back()->Signalled(5000));
    DWORD count = 0;
    EXPECT_TRUE(GetOverlappedResult(server, &writes.back()->ov, &count, FALSE));
    EXPECT_EQ(512u, count);
}

TEST_F(PipeTest, DisconnectEndsTheClientAndTheInstanceServesTheNext)
{
    HANDLE server = Server();
    HANDLE first = MessageClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    ExpectConnected(server);
    Send(first, "hello");
    // Read before the disconnect, which throws away data still in the pipe.
    EXPECT_EQ("hello", Receive(server));
    ASSERT_TRUE(DisconnectNamedPipe(server));

    char buffer[16];
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(first, buffer, sizeof buffer, &count, nullptr));
    // Kept aside because the write that follows sets its own last error.
    DWORD readError = GetLastError();
    EXPECT_FALSE(WriteFile(first, "x", 1, &count, nullptr));
    DWORD writeError = GetLastError();
    // Windows answers ERROR_PIPE_NOT_CONNECTED; the Linux layer sees the
    // socket's end, as after the server's close.
    EXPECT_TRUE(readError == ERROR_PIPE_NOT_CONNECTED || readError == ERROR_BROKEN_PIPE) << readError;
    EXPECT_TRUE(writeError == ERROR_PIPE_NOT_CONNECTED || writeError == ERROR_NO_DATA) << writeError;

    // Disconnected and not yet listening: no client gets in.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Client());
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), GetLastError());

    Async connect;
    // The same instance listens again although the first client's handle is still open.
    EXPECT_FALSE(ConnectNamedPipe(server, &connect.ov));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    HANDLE second = MessageClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, second);
    ASSERT_TRUE(connect.Signalled(5000));
    Send(second, "again");
    EXPECT_EQ("again", Receive(server));
    Send(server, "answer");
    EXPECT_EQ("answer", Receive(second));
}

TEST_F(PipeTest, AClosedClientBreaksThePipeAfterItsLastMessage)
{
    HANDLE server = Server();
    HANDLE client = MessageClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    ExpectConnected(server);
    Async pendingRead;
    char buffer[16];
    Send(client, "last");
    Close(client);
    // The message was written before the close and can still be read; only the read after it finds
    // the pipe broken.
    EXPECT_EQ("last", Receive(server));
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, nullptr, &pendingRead.ov));
    DWORD error = GetLastError();
    // The broken pipe may be reported by the call itself or by the end of a pending read. Both
    // ways lead to the same check.
    if (error == ERROR_IO_PENDING) {
        DWORD count = 0;
        EXPECT_FALSE(GetOverlappedResult(server, &pendingRead.ov, &count, TRUE));
        error = GetLastError();
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), error);
    Async write;
    EXPECT_FALSE(WriteFile(server, "x", 1, nullptr, &write.ov));
    // Writing to a pipe whose client has closed gives ERROR_NO_DATA, where reading gives
    // ERROR_BROKEN_PIPE.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_DATA), GetLastError());
}

TEST_F(PipeTest, AClosedServerBreaksThePipeForTheClient)
{
    HANDLE server = Server();
    HANDLE client = MessageClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    ExpectConnected(server);
    Send(server, "bye");
    // Closing the server's handle leaves the unread message to the client, unlike
    // DisconnectNamedPipe.
    Close(server);
    EXPECT_EQ("bye", Receive(client));
    char buffer[16];
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), GetLastError());
    EXPECT_FALSE(WriteFile(client, "x", 1, &count, nullptr));
    DWORD error = GetLastError();
    EXPECT_TRUE(error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) << error;
}

TEST_F(PipeTest, OnlyTheFirstInstanceMayAskToBeFirst)
{
    if (kt::UnderWine())
        GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE";
    // Two instances are allowed, so the refusal below comes from the flag and not from a lack of
    // instances. The same request without the flag then succeeds.
    HANDLE first = Server(2, FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Server(2, FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_NE(INVALID_HANDLE_VALUE, Server(2));
}

TEST_F(PipeTest, MessageReadModeNeedsAMessagePipe)
{
    HANDLE server = Server(1, FILE_FLAG_OVERLAPPED, 5000, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    HANDLE client = Client();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    DWORD mode = PIPE_READMODE_MESSAGE;
    EXPECT_FALSE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // The one allowed instance already exists, yet the error is about the parameters and not
    // ERROR_PIPE_BUSY.
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE, 1, kBuffer,
                               kBuffer, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(PipeTest, GetNamedPipeInfoTellsTheEndsApart)
{
    HANDLE server = Server(4);
    HANDLE client = Client();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    DWORD flags = 0, out = 0, in = 0, max = 0;
    ASSERT_TRUE(GetNamedPipeInfo(server, &flags, &out, &in, &max));
    // PIPE_SERVER_END is 1 and PIPE_TYPE_MESSAGE 4, so the server reports 5. PIPE_CLIENT_END is 0,
    // which leaves 4 for the client.
    EXPECT_EQ(PIPE_SERVER_END | PIPE_TYPE_MESSAGE, flags);
    EXPECT_EQ(4u, max);
    ASSERT_TRUE(GetNamedPipeInfo(client, &flags, nullptr, nullptr, &max));
    // The flags give the type of the pipe, not the handle's read mode: this client still reads in
    // byte mode.
    EXPECT_EQ(PIPE_CLIENT_END | PIPE_TYPE_MESSAGE, flags);
    EXPECT_EQ(4u, max);
}

TEST_F(PipeTest, TransactNamedPipeWritesThenReadsTheAnswer)
{
    HANDLE server = Server();
    HANDLE client = MessageClient();
    ASSERT_NE(INVALID_HANDLE_VALUE, client);
    ExpectConnected(server);
    // The client's call returns only with the answer, so the server's side needs a thread of its
    // own.
    HANDLE thread = kt::Start([this, server]() -> DWORD {
        std::string request = Receive(server);
        Send(server, "re:" + request);
        return 0;
    });
    char answer[32];
    DWORD read = 0;
    // The parameter is not const, but the request is only read. The client has to be in message
    // read mode for this call.
    ASSERT_TRUE(TransactNamedPipe(client, const_cast<char*>("ping"), 4, answer, sizeof answer, &read, nullptr));
    // The answer has no terminator, so the string is built from the count, here 7 bytes.
    EXPECT_EQ("re:ping", std::string(answer, read));
    kt::Join(thread);
}

} // namespace
