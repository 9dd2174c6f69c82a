// COM ports on a virtual null-modem, with the test playing the card end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "comm_peer.h"
#include "vyr_platform.h"
#include "vz/fault.h"
#include "vzt.h"

namespace {

using vzt::WirePeer;

// The same two bits serve both directions of the lines frame (type 0x02). Sent by the card they
// turn up at the port crossed over, as on a null-modem cable: DTR as DSR and RLSD together, RTS as
// CTS.
constexpr BYTE kDtr = 1;
constexpr BYTE kRts = 2;

// Uses the "\\.\" form because a bare name stops being a device after COM9, and one test opens
// port 10. On failure the last error is left for the caller to check. With OVERLAPPED false the
// handle is synchronous, and the tests pass a null OVERLAPPED to its reads, writes and waits.
HANDLE OpenPort(unsigned n, bool overlapped = true)
{
    std::wstring name = L"\\\\.\\COM" + std::to_wstring(n);
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

// Changes the rate in the settings read back from the port, so the other fields stay as they were.
// A failed ASSERT in this helper leaves only the helper: the calling test goes on.
void SetBaud(HANDLE port, DWORD baud)
{
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.BaudRate = baud;
    ASSERT_TRUE(SetCommState(port, &dcb));
}

// Reads the current time-outs first so that the write time-outs are kept. As the tests use it, (0,
// 0, 0) waits for the full count, (0, 0, c) gives up after c ms, and an interval of MAXDWORD with
// zero totals returns at once with what is queued.
void SetReadTimeouts(HANDLE port, DWORD interval, DWORD multiplier, DWORD constant)
{
    COMMTIMEOUTS t{};
    ASSERT_TRUE(GetCommTimeouts(port, &t));
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    ASSERT_TRUE(SetCommTimeouts(port, &t));
}

// An overlapped operation's OVERLAPPED with its own manual-reset event.
struct Pending {
    OVERLAPPED ov{};
    // Manual reset keeps the event signalled after a wait has seen it, so Done() can be followed
    // by another Done() or by GetOverlappedResult on the same operation.
    Pending() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    // The operation uses both the OVERLAPPED and the event until it ends, so a Pending has to
    // outlive what was started with it.
    ~Pending() { CloseHandle(ov.hEvent); }
    // True once the operation has ended in whatever way, also by cancellation or error;
    // GetOverlappedResult tells which. Done(0) only looks and does not wait.
    bool Done(DWORD ms = 5000) { return WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0; }
};

// Waits for the next comm event (at most 5 s); the event bits, or ~0 when
// none came.
DWORD NextEvent(HANDLE port)
{
    Pending p;
    DWORD events = 0;
    // A true result means that an event was already on record and EVENTS is filled in; otherwise
    // the wait is pending and EVENTS is written when it completes.
    if (!WaitCommEvent(port, &events, &p.ov)) {
        if (GetLastError() != ERROR_IO_PENDING)
            return ~0u;
        if (!p.Done()) {
            CancelIo(port);
            return ~0u;
        }
        // The transfer count has no meaning for a comm event, but the call demands a place for it.
        // The result itself arrives in EVENTS.
        DWORD n = 0;
        if (!GetOverlappedResult(port, &p.ov, &n, FALSE))
            return ~0u;
    }
    return events;
}

// Reads exactly COUNT bytes with a generous time-out.
std::string ReadSome(HANDLE port, DWORD count)
{
    // This stays in force on the port after the call: a test that relies on other read time-outs
    // must set them again.
    SetReadTimeouts(port, 0, 0, 5000);
    std::string out(count, '\0');
    Pending p;
    DWORD got = 0;
    if (!ReadFile(port, out.data(), count, &got, &p.ov)) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        // Waits without a limit of its own; it is the 5 s read time-out set above that ends the
        // read if the bytes do not come.
        EXPECT_TRUE(GetOverlappedResult(port, &p.ov, &got, TRUE));
    }
    // A read that times out succeeds with fewer bytes. Cutting the string to what came makes the
    // caller's comparison fail and show the partial text.
    out.resize(got);
    return out;
}

// Waits until COUNT bytes wait in the input queue.
void WaitInQueue(HANDLE port, DWORD count)
{
    // Polls the queue count, 2500 times 2 ms or about 5 s, instead of waiting for EV_RXCHAR. It
    // therefore works with any event mask and uses up no recorded event.
    COMSTAT stat{};
    for (int i = 0; i < 2500; ++i) {
        ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
        if (stat.cbInQue >= count)
            return;
        usleep(2000);
    }
    FAIL() << "only " << stat.cbInQue << " bytes arrived";
}

// Each test gets its own root, in which port n is the link dev/com<n> to a card's socket.
class NullModem : public ::testing::Test {
protected:
    // As a fixture member the root outlives the WirePeers local to a test body, whose destructors
    // still have to remove their link and socket below it.
    vzt::TempRoot root;
};

// Goes through the failures by cause. Where no connection can be made the port counts as missing
// (ERROR_FILE_NOT_FOUND); where something answers but does not serve us it counts as busy
// (ERROR_ACCESS_DENIED).
TEST_F(NullModem, OpenFailsAsWindowsDoesForMissingBusyAndRefusedPorts)
{
    // No link at all, a link to nothing, a socket nobody listens on.
    EXPECT_EQ(OpenPort(7), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Has to come before the first WirePeer of this test, whose constructor makes the same
    // directory and would turn this assertion into a failure.
    ASSERT_EQ(mkdir((root.Path() + "/dev").c_str(), 0755), 0);
    ASSERT_EQ(symlink((root.Path() + "/nowhere.sock").c_str(), (root.Path() + "/dev/com8").c_str()), 0);
    EXPECT_EQ(OpenPort(8), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    {
        std::string path = root.Path() + "/deaf.sock";
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        // Closing the socket leaves its file in place, so the link leads to an existing socket on
        // which connect is refused. That differs from COM8, whose target does not exist, yet the
        // error must be the same.
        close(s); // bound, never listening
        ASSERT_EQ(symlink(path.c_str(), (root.Path() + "/dev/com9").c_str()), 0);
        EXPECT_EQ(OpenPort(9), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }

    // A card end that turns the connection away: in use.
    WirePeer refusing(10, 0, WirePeer::Mode::Refuse);
    // The card accepts and closes at once, so connecting works and it is the absence of a greeting
    // that fails the open. This is why the error is "access denied" and not "file not found".
    EXPECT_EQ(OpenPort(10), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // A second open while the first is open; the first stays usable, and
    // the port opens again once it is closed.
    WirePeer card(5, kDtr);
    HANDLE first = OpenPort(5);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenPort(5), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The bare DOS name leads to the same port as "\\.\COM5" and must find it busy too.
    EXPECT_EQ(CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    DWORD written = 0;
    Pending w;
    if (!WriteFile(first, "x", 1, &written, &w.ov)) {
        ASSERT_TRUE(GetOverlappedResult(first, &w.ov, &written, TRUE));
    }
    // Proves that the two failed opens did not disturb the first handle's connection.
    EXPECT_TRUE(card.WaitForData(1, nullptr));
    EXPECT_TRUE(CloseHandle(first));
    // The card sees the end of the connection before it serves another.
    for (int i = 0; i < 500; ++i) {
        // A try made before the card has dropped the old connection is turned away, which looks
        // like a busy port. Hence up to 500 tries, 2 ms apart, of which the first success ends the
        // test.
        HANDLE again = OpenPort(5);
        if (again != INVALID_HANDLE_VALUE) {
            CloseHandle(again);
            SUCCEED();
            return;
        }
        usleep(2000);
    }
    ADD_FAILURE() << "the port did not open again after it was closed";
}

TEST_F(NullModem, AnotherProcessHoldingThePortMakesTheCardRefuse)
{
    // Cross-process exclusivity rests on the card end serving one connection:
    // a connection made past this process's own bookkeeping is turned away.
    WirePeer card(5, kDtr);
    // A plain socket stands in for the other process: the platform's port code in this process
    // knows nothing of it, so only the card can refuse the open that follows.
    int other = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, card.SocketPath().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(connect(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // connect() returns as soon as the connection is queued. Waiting for the count makes sure that
    // the card has taken this one as the connection it serves.
    ASSERT_TRUE(card.WaitConnections(1));
    EXPECT_EQ(OpenPort(5), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    close(other);
}

TEST_F(NullModem, CardEndThatNeverGreetsIsTakenForBusy)
{
    // Accepted but never greeted: the connection waits behind another one.
    WirePeer card(5, kDtr, WirePeer::Mode::Mute);
    // The connection is accepted and kept open in silence, so no error or hang-up ends the open:
    // it has to give up waiting for the greeting by itself.
    EXPECT_EQ(OpenPort(5), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Tells this case from a refusal: a connection the card turns away is not counted, while this
    // one was taken.
    EXPECT_EQ(card.Connections(), 1);
}

TEST_F(NullModem, OpenFaultPointFailsTheOpen)
{
    WirePeer card(5);
    // The injected error must come out unchanged as the last error, and it hits one open only: the
    // second one below succeeds, which also shows that the failed open did not leave the port
    // marked as in use.
    VzInjectFault(VZ_FAULT_OPEN_PORT, ERROR_GEN_FAILURE, 1, 0);
    EXPECT_EQ(OpenPort(5), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    HANDLE port = OpenPort(5);
    EXPECT_NE(port, INVALID_HANDLE_VALUE);
    CloseHandle(port);
}

TEST_F(NullModem, AClosedPortIsFreeAtOnceForACardEndThatServesOneConnectionAtATime)
{
    // The card end turns away a connection that comes while it has not yet
    // seen the previous one end; closing and opening again at once, as the
    // library's port probe does, must never meet that.
    WirePeer card(5, kDtr);
    card.SetWindUp(30);
    const int kRounds = 10;
    for (int i = 0; i < kRounds; ++i) {
        HANDLE port = OpenPort(5);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << "round " << i << ": error " << GetLastError();
        EXPECT_TRUE(CloseHandle(port));
    }
    EXPECT_EQ(card.Connections(), kRounds);
}

TEST_F(NullModem, AFarEndThatNeverEndsTheConnectionDoesNotHoldTheClose)
{
    // Greets, then neither reads nor closes until the test is over.
    std::string path = root.Path() + "/deaf-card.sock";
    ASSERT_EQ(mkdir((root.Path() + "/dev").c_str(), 0755), 0);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(symlink(path.c_str(), (root.Path() + "/dev/com5").c_str()), 0);
    std::atomic<int> served{-1};
    std::thread card([&] {
        int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const BYTE greeting[] = {0x02, 1, 0, kDtr};
        if (conn >= 0 && send(conn, greeting, sizeof(greeting), MSG_NOSIGNAL) != sizeof(greeting)) {
        }
        served = conn;
    });
    HANDLE port = OpenPort(5);
    card.join();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        CloseHandle(port);
        closed = true;
    });
    for (int i = 0; i < 1000 && !closed; ++i)
        usleep(10000);
    EXPECT_TRUE(closed) << "the close waited for the far end without end";
    // Our end has gone: behind our frames the far end reads the end.
    char buffer[256];
    ssize_t n = 0;
    for (int i = 0; i < 100 && (n = recv(served, buffer, sizeof(buffer), 0)) > 0; ++i) {
    }
    EXPECT_EQ(n, 0);
    close(served);
    closer.join();
    close(listener);
}

TEST_F(NullModem, BytesTravelBothWaysInOrder)
{
    WirePeer card(5, kDtr);
    HANDLE port = OpenPort(5);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // At ten bits a byte, 300 bytes take about 26 ms at this rate; at the default 9600 baud they
    // would take over 300 ms.
    SetBaud(port, CBR_115200);

    // 300 bytes cover each byte value from 0 to 255, then 0 to 43 again, so zero bytes and control
    // characters have to pass unchanged.
    std::string message;
    for (int i = 0; i < 300; ++i)
        message += static_cast<char>(i & 0xFF);
    Pending w;
    DWORD written = 0;
    if (!WriteFile(port, message.data(), static_cast<DWORD>(message.size()), &written, &w.ov)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(GetOverlappedResult(port, &w.ov, &written, TRUE));
    }
    EXPECT_EQ(written, message.size());
    std::string received;
    ASSERT_TRUE(card.WaitForData(message.size(), &received));
    EXPECT_EQ(received, message);

    // Two frames of 22 and 4 bytes are read back as one run of 26: the frame boundaries do not
    // show in the byte stream.
    card.SendData("b<7,4,2026,13,5,9,120>");
    card.SendData("e<3>");
    EXPECT_EQ(ReadSome(port, 26), "b<7,4,2026,13,5,9,120>e<3>");
    CloseHandle(port);
}

TEST_F(NullModem, WritesLeaveAtTheLineRate)
{
    WirePeer card(5, kDtr);
    HANDLE port = OpenPort(5);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // 30 bytes at 300 baud take a second on the line: the write cannot be
    // done when WriteFile returns, and the bytes wait in the output queue.
    SetBaud(port, CBR_300);
    // Set before the write, so that the moment at which the output runs empty is recorded even if
    // no wait is pending yet.
    ASSERT_TRUE(SetCommMask(port, EV_TXEMPTY));
    std::string text(30, 'z');
    Pending w;
    DWORD written = 0;
    ASSERT_FALSE(WriteFile(port, text.data(), 30, &written, &w.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    COMSTAT stat{};
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    // Some bytes may have left by now, so only the bounds are certain: more than 0 and at most the
    // 30 written.
    EXPECT_GT(stat.cbOutQue, 0u);
    EXPECT_LE(stat.cbOutQue, 30u);
    // Comes after about a second, when the last byte has gone (30 bytes of 10 bits at 300 baud),
    // well inside the 5 s that NextEvent allows.
    EXPECT_EQ(NextEvent(port), static_cast<DWORD>(EV_TXEMPTY));
    ASSERT_TRUE(GetOverlappedResult(port, &w.ov, &written, TRUE));
    EXPECT_EQ(written, 30u);
    ASSERT_TRUE(ClearCommError(port, &errors, &stat));
    EXPECT_EQ(stat.cbOutQue, 0u);
    EXPECT_TRUE(card.WaitForData(30, nullptr));
    // A second of transfer leaves byte by byte, not in one piece.
    EXPECT_GT(card.DataFrames(), 1u);
    CloseHandle(port);
}

TEST_F(NullModem, AWriteCompletesOnceTheTransmitFifoHoldsItsLastByte)
{
    // As a serial driver over a 16550: the write is done once the UART has
    // its bytes; they still leave at the line rate, and FlushFileBuffers
    // waits until they have.
    WirePeer card(5, kDtr);
    HANDLE port = OpenPort(5);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    SetBaud(port, CBR_110); // about 91 ms a byte
    Pending w;
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, "8 bytes!", 8, &written, &w.ov));
    EXPECT_EQ(written, 8u);
    EXPECT_TRUE(w.Done(0));
    EXPECT_FALSE(card.WaitForData(8, nullptr, 0));
    ASSERT_TRUE(FlushFileBuffers(port));
    COMSTAT stat{};
    ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
    EXPECT_EQ(stat.cbOutQue, 0u);
    std::string got;
    EXPECT_TRUE(card.WaitForData(8, &got));
    EXPECT_EQ(got, "8 bytes!");

    // A longer write completes when only a FIFO's worth is left to send.
    SetBaud(port, CBR_1200); // about 8 ms a byte
    const std::string text(64, 'q');
    Pending longer;
    ASSERT_FALSE(WriteFile(port, text.data(), 64, &written, &longer.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(GetOverlappedResult(port, &longer.ov, &written, TRUE));
    EXPECT_EQ(written, 64u);
    EXPECT_FALSE(card.WaitForData(8 + 64, nullptr, 0));
    EXPECT_TRUE(card.WaitForData(8 + 64 - 16, nullptr));

    // What the FIFO holds is the driver's output buffer: PURGE_TXCLEAR drops it.
    ASSERT_TRUE(FlushFileBuffers(port));
    SetBaud(port, CBR_110);
    Pending dropped;
    ASSERT_TRUE(WriteFile(port, "dropped", 7, &written, &dropped.ov));
    ASSERT_TRUE(PurgeComm(port, PURGE_TXCLEAR));
    ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
    EXPECT_EQ(stat.cbOutQue, 0u);
    ASSERT_TRUE(FlushFileBuffers(port));
    EXPECT_FALSE(card.WaitForData(8 + 64 + 7, nullptr, 1000));

    // Closing the port lets the FIFO's bytes leave first.
    SetBaud(port, CBR_1200);
    Pending last;
    ASSERT_TRUE(WriteFile(port, "at close", 8, &written, &last.ov));
    CloseHandle(port);
    EXPECT_TRUE(card.WaitForData(8 + 64 + 8, &got));
    EXPECT_EQ(got.substr(got.size() - 8), "at close");
}

TEST_F(NullModem, OurDtrAndRtsReachTheCard)
{
    WirePeer card(5);
    HANDLE port = OpenPort(5);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // A port opens with DTR and RTS raised, as the default DCB enables them.
    ASSERT_TRUE(card.WaitForControl(0x02, [](BYTE v) { return v == (kDtr | kRts); }));

    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    // Both lines drop through the DCB alone, without EscapeCommFunction.
    ASSERT_TRUE(SetCommState(port, &dcb));
    ASSERT_TRUE(card.WaitForControl(0x02, [](BYTE v) { return v == 0; }));

    // WaitForControl searches everything the card has recorded since it was made, so a value seen
    // earlier would satisfy it at once. The values awaited in turn are therefore all different: 3
    // on opening, then 0, 1 and 2.
    ASSERT_TRUE(EscapeCommFunction(port, SETDTR));
    ASSERT_TRUE(card.WaitForControl(0x02, [](BYTE v) { return v == kDtr; }));
    ASSERT_TRUE(EscapeCommFunction(port, SETRTS));
    ASSERT_TRUE(EscapeCommFunction(port, CLRDTR));
    // RTS goes up before DTR goes down, so the lines pass from 1 through 3 to 2; only the last of
    // these is new to the card.
    ASSERT_TRUE(card.WaitForControl(0x02, [](BYTE v) { return v == kRts; }));
    // Setting a line to what it is sends nothing.
    std::size_t frames = card.Controls(0x02).size();
    ASSERT_TRUE(EscapeCommFunction(port, CLRDTR));
    // The break serves as a marker. Frames arrive in order, so once the card has the break frame
    // (type 0x03), a lines frame sent for the CLRDTR before it would have been recorded too, and
    // the count can be compared.
    ASSERT_TRUE(EscapeCommFunction(port, SETBREAK));
    ASSERT_TRUE(card.WaitForControl(0x03, [](BYTE v) { return v == 1; }));
    EXPECT_EQ(card.Controls(0x02).size(), frames);
    ASSERT_TRUE(EscapeCommFunction(port, CLRBREAK));
    ASSERT_TRUE(card.WaitForControl(0x03, [](BYTE v) { return v == 0; }));

    // Under DTR handshake the driver owns DTR.
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    // DCB still has RTS disabled from above; only the handling of DTR changes here.
    ASSERT_TRUE(SetCommState(port, &dcb));
    EXPECT_FALSE(EscapeCommFunction(port, SETDTR));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A code that is no EscapeCommFunction function gets the same error as one that the settings
    // forbid.
    EXPECT_FALSE(EscapeCommFunction(port, 77));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(port);
}

TEST_F(NullModem, CardLinesBecomeModemStatusAndEvents)
{
    // The greeting sets the starting state without an event.
    WirePeer card(5, kDtr);
    HANDLE port = OpenPort(5);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &status));
    // The card greets with DTR up and RTS down, so DSR and RLSD are on and CTS is off.
    EXPECT_EQ(status, static_cast<DWORD>(MS_DSR_ON | MS_RLSD_ON));
    // EV_RXCHAR is in the mask for the marker byte that follows the steps without an event.
    ASSERT_TRUE(SetCommMask(port, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_RXCHAR));

    // One action of the card, the exact event bits it must raise, and the modem status afterwards.
    // The steps build on each other: each starts from the lines the one before left, so they
    // cannot be reordered freely.
    struct Step {
        const char* what;
        std::function<void()> act;
        DWORD events; // 0: none expected
        DWORD status;
    };
    constexpr DWORD kAll = MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON;
    const Step steps[] = {
        {"DTR drops", [&] { card.SendLines(0); }, EV_DSR | EV_RLSD, 0},
        {"RTS rises", [&] { card.SendLines(kRts); }, EV_CTS, MS_CTS_ON},
        {"DTR rises", [&] { card.SendLines(kRts | kDtr); }, EV_DSR | EV_RLSD, kAll},
        {"bits 2 to 7 are not looked at", [&] { card.SendLines(0xFC | kRts | kDtr); }, 0, kAll},
        {"the same lines again", [&] { card.SendLines(kRts | kDtr); }, 0, kAll},
        {"ring starts", [&] { card.SendRing(true); }, EV_RING, kAll | MS_RING_ON},
        {"ring stops", [&] { card.SendRing(false); }, 0, kAll},
        {"an unknown frame",
         [&] {
             // The port must skip an unknown frame by its length, here 3 payload bytes; otherwise
             // it would take them for frame headers and lose the marker byte sent next.
             card.SendFrame(0x7E, {1, 2, 3});
         },
         0, kAll},
        {"break starts", [&] { card.SendBreak(true); }, EV_BREAK, kAll},
        {"break ends", [&] { card.SendBreak(false); }, 0, kAll},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        if (step.events) {
            // Compared for equality, so the two events of a DTR change have to come together from
            // one wait, and no others with them.
            EXPECT_EQ(NextEvent(port), step.events);
        } else {
            // Frames are handled in order: once a byte sent after the step
            // has arrived, the step has been handled, without an event.
            card.SendData("m");
            // An event raised by the step would be returned here in place of EV_RXCHAR or along
            // with it, and the comparison would fail.
            EXPECT_EQ(NextEvent(port), static_cast<DWORD>(EV_RXCHAR));
            // Takes the marker out again, so that the next step starts with an empty input queue.
            EXPECT_EQ(ReadSome(port, 1), "m");
        }
        ASSERT_TRUE(GetCommModemStatus(port, &status));
        EXPECT_EQ(status, step.status);
    }
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(port, &errors, nullptr));
    // The break was also recorded as a line error, which stays on record until ClearCommError
    // reports it, even though the break itself has ended.
    EXPECT_TRUE(errors & CE_BREAK);
    CloseHandle(port);
}

TEST_F(NullModem, WaitCommEventRulesForMaskAndHistory)
{
    WirePeer card(5, kDtr);
    HANDLE port = OpenPort(5);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);

    // No mask: nothing to wait for.
    Pending p0;
    DWORD events = 0;
    ASSERT_TRUE(SetCommMask(port, 0));
    EXPECT_FALSE(WaitCommEvent(port, &events, &p0.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // SetCommMask during a pending wait ends it with no event.
    ASSERT_TRUE(SetCommMask(port, EV_DSR));
    Pending p1;
    // A value other than zero, so that the check below proves that the ended wait wrote 0.
    events = 0xFFFF;
    ASSERT_FALSE(WaitCommEvent(port, &events, &p1.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // Only one wait at a time.
    Pending p2;
    DWORD other = 0;
    // The refused second wait must leave the first one pending: p1 is ended only by the
    // SetCommMask below.
    EXPECT_FALSE(WaitCommEvent(port, &other, &p2.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Ends the wait although EV_DSR, which it was waiting for, is still in the new mask.
    ASSERT_TRUE(SetCommMask(port, EV_DSR | EV_RXCHAR));
    ASSERT_TRUE(p1.Done());
    DWORD n = 99;
    // The wait counts as completed, not as aborted: the call succeeds and the zero event bits are
    // the only sign that nothing happened.
    EXPECT_TRUE(GetOverlappedResult(port, &p1.ov, &n, FALSE));
    EXPECT_EQ(events, 0u);

    // Events that happen with no wait pending are kept for the next wait,
    // which completes at once; events outside the mask are not.
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_RXFLAG));
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.EvtChar = '>';
    ASSERT_TRUE(SetCommState(port, &dcb));
    card.SendLines(0); // EV_DSR, not asked for
    card.SendData("k<1>");
    // Reading the bytes does not take their events off the record. Frames are handled in order, so
    // by now the DSR change has been processed as well and would show up if it had been kept.
    ASSERT_EQ(ReadSome(port, 4), "k<1>");
    Pending p3;
    events = 0;
    EXPECT_TRUE(WaitCommEvent(port, &events, &p3.ov));
    // Four bytes give one EV_RXCHAR, and the closing '>' matches EvtChar and adds EV_RXFLAG.
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR | EV_RXFLAG));
    // The event is signalled even though the call completed at once, so code that waits on it in
    // either case works.
    EXPECT_TRUE(p3.Done(0));
    // And the history is gone with it.
    Pending p4;
    // The mask still allows both events, but the previous wait used up the record, so this one
    // stays pending until it is cancelled.
    EXPECT_FALSE(WaitCommEvent(port, &events, &p4.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(CancelIo(port));
    ASSERT_TRUE(p4.Done());
    EXPECT_FALSE(GetOverlappedResult(port, &p4.ov, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(port);
}

TEST_F(NullModem, ReadTimeoutModes)
{
    WirePeer card(5, kDtr);
    // A synchronous handle: each read below blocks until its time-out rule ends it, so the return
    // value and GOT are the whole result.
    HANDLE port = OpenPort(5, false);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    char buf[16];
    // Starts at 99 so that the 0 expected from the empty queue must have been written by the call.
    DWORD got = 99;

    // Non-blocking (interval MAXDWORD, no totals): an empty queue gives 0 bytes.
    SetReadTimeouts(port, MAXDWORD, 0, 0);
    EXPECT_TRUE(ReadFile(port, buf, sizeof(buf), &got, nullptr));
    EXPECT_EQ(got, 0u);
    // ... and what has arrived, without waiting for the rest.
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    card.SendData("abc");
    DWORD events = 0;
    // Blocks until the bytes are there; the non-blocking read after it could otherwise come too
    // early and return nothing.
    ASSERT_TRUE(WaitCommEvent(port, &events, nullptr)); // synchronous handle
    EXPECT_EQ(events, static_cast<DWORD>(EV_RXCHAR));
    EXPECT_TRUE(ReadFile(port, buf, sizeof(buf), &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "abc");

    // A total time-out ends a read with what it has, successfully.
    card.SendData("xy");
    // With both bytes already queued, the 50 ms below only measure the wait for the 14 that do not
    // come.
    WaitInQueue(port, 2);
    SetReadTimeouts(port, 0, 0, 50);
    EXPECT_TRUE(ReadFile(port, buf, sizeof(buf), &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "xy");

    // Interval and multiplier MAXDWORD: the first byte to arrive ends it.
    SetReadTimeouts(port, MAXDWORD, MAXDWORD, 5000);
    // The delay lets the read start on an empty queue. It must return with this one byte out of
    // the 16 asked for, long before the 5 s constant runs out.
    std::thread later([&] {
        usleep(20000);
        card.SendData("q");
    });
    EXPECT_TRUE(ReadFile(port, buf, sizeof(buf), &got, nullptr));
    later.join();
    EXPECT_EQ(std::string(buf, got), "q");
    // ... or the constant with nothing.
    SetReadTimeouts(port, MAXDWORD, MAXDWORD, 20);
    EXPECT_TRUE(ReadFile(port, buf, sizeof(buf), &got, nullptr));
    EXPECT_EQ(got, 0u);

    // No time-outs at all: the read waits for the full count.
    SetReadTimeouts(port, 0, 0, 0);
    // The pause between the parts must not end the read. The count asked for is exactly 5, because
    // without time-outs nothing else would complete it.
    std::thread parts([&] {
        card.SendData("12");
        usleep(30000);
        card.SendData("345");
    });
    EXPECT_TRUE(ReadFile(port, buf, 5, &got, nullptr));
    parts.join();
    EXPECT_EQ(std::string(buf, got), "12345");
    CloseHandle(port);
}

TEST_F(NullModem, CancelAndCloseAbortPendingOperations)
{
    WirePeer card(5, kDtr);
    HANDLE port = OpenPort(5);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // Without time-outs and without data the reads below stay pending until something cancels
    // them.
    SetReadTimeouts(port, 0, 0, 0);
    char buf[8];
    DWORD got = 0;

    Pending read;
    ASSERT_FALSE(ReadFile(port, buf, sizeof(buf), &got, &read.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(GetOverlappedResult(port, &read.ov, &got, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_FALSE(HasOverlappedIoCompleted(&read.ov));

    // CancelIo cancels the calling thread's operations only.
    std::thread([&] { EXPECT_TRUE(CancelIo(port)); }).join();
    // The CancelIo of the other thread reported success but had nothing of its own to cancel, so
    // the read is still pending after 50 ms.
    EXPECT_FALSE(read.Done(50));
    ASSERT_TRUE(CancelIo(port));
    ASSERT_TRUE(read.Done());
    EXPECT_FALSE(GetOverlappedResult(port, &read.ov, &got, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // CancelIoEx takes any thread's, or reports that nothing matched.
    Pending read2;
    ASSERT_FALSE(ReadFile(port, buf, sizeof(buf), &got, &read2.ov));
    // Names the one operation by its OVERLAPPED, which is what lets a thread other than the one
    // that started it end it.
    std::thread([&] { EXPECT_TRUE(CancelIoEx(port, &read2.ov)); }).join();
    ASSERT_TRUE(read2.Done());
    // The read has already ended, so there is nothing left to match.
    EXPECT_FALSE(CancelIoEx(port, &read2.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

    // A cancelled read loses nothing that had not reached it.
    card.SendData("ok");
    // The bytes go to this read: the two cancelled ones no longer claim input.
    EXPECT_EQ(ReadSome(port, 2), "ok");

    // Closing the port ends what is pending, a blocked synchronous call too.
    Pending read3, wait;
    DWORD events = 0;
    ASSERT_TRUE(SetCommMask(port, EV_RING));
    ASSERT_FALSE(ReadFile(port, buf, sizeof(buf), &got, &read3.ov));
    ASSERT_FALSE(WaitCommEvent(port, &events, &wait.ov));
    // Closes with a read and a wait still pending; both must be completed, or whoever waits on
    // their events would hang.
    ASSERT_TRUE(CloseHandle(port));
    ASSERT_TRUE(read3.Done());
    ASSERT_TRUE(wait.Done());
    // The handle is closed, so GetOverlappedResult can no longer be asked. The status is read from
    // the OVERLAPPED itself, where this platform keeps the Win32 error code.
    EXPECT_EQ(read3.ov.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(wait.ov.Internal, static_cast<ULONG_PTR>(ERROR_OPERATION_ABORTED));

    WirePeer card6(6, kDtr);
    HANDLE sync = OpenPort(6, false);
    ASSERT_NE(sync, INVALID_HANDLE_VALUE);
    SetReadTimeouts(sync, 0, 0, 0);
    std::atomic<DWORD> error{0};
    std::atomic<bool> reading{false};
    std::thread blocked([&] {
        char b[4];
        DWORD n = 0;
        // Set just before the call, as the thread cannot report from inside it. The 100 ms sleep
        // after the loop gives it time to be blocked in ReadFile when the handle is closed.
        reading = true;
        if (!ReadFile(sync, b, sizeof(b), &n, nullptr))
            error = GetLastError();
    });
    while (!reading)
        usleep(1000);
    usleep(100000);
    CloseHandle(sync);
    blocked.join();
    EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // The closed handle must be rejected as invalid and not reach the port it once named.
    EXPECT_FALSE(GetCommModemStatus(sync, &events));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(NullModem, CardGoingAwayEndsIoAsARemovedDevice)
{
    WirePeer card(5, kDtr);
    HANDLE port = OpenPort(5);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // Without time-outs only the loss of the card can end the read.
    SetReadTimeouts(port, 0, 0, 0);
    ASSERT_TRUE(SetCommMask(port, EV_DSR));
    char buf[8];
    DWORD got = 0, events = 0;
    Pending read, wait;
    ASSERT_FALSE(ReadFile(port, buf, sizeof(buf), &got, &read.ov));
    ASSERT_FALSE(WaitCommEvent(port, &events, &wait.ov));
    // Ends the connection from the card's side while the port handle stays open.
    card.Disconnect();
    ASSERT_TRUE(read.Done());
    ASSERT_TRUE(wait.Done());
    EXPECT_FALSE(GetOverlappedResult(port, &read.ov, &got, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_FALSE(GetOverlappedResult(port, &wait.ov, &got, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    Pending write;
    // Operations started after the loss fail at once with the same error as those it interrupted.
    EXPECT_FALSE(WriteFile(port, "a", 1, &got, &write.ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_FALSE(EscapeCommFunction(port, SETDTR));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    // The handle is still valid and has to be closed in the normal way.
    EXPECT_TRUE(CloseHandle(port));
}

TEST_F(NullModem, SettingsAreCheckedAndKept)
{
    WirePeer card(5, kDtr);
    HANDLE port = OpenPort(5);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));

    // One change that makes valid settings invalid. The later cases concern combinations: 5 data
    // bits are refused here for the two stop bits that go with them.
    struct Bad {
        const char* what;
        std::function<void(DCB&)> change;
    };
    const Bad bad[] = {
        {"zero baud", [](DCB& d) { d.BaudRate = 0; }},
        {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
        {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
        {"parity 5", [](DCB& d) { d.Parity = 5; }},
        {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
        {"1.5 stop bits with 8 data bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }},
        {"2 stop bits with 5 data bits",
         [](DCB& d) {
             d.ByteSize = 5;
             d.StopBits = TWOSTOPBITS;
         }},
        {"XON equal to XOFF",
         [](DCB& d) {
             d.fOutX = 1;
             d.XonChar = d.XoffChar;
         }},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        // Each case starts from the valid settings, so that only its own change can be the reason
        // for the refusal.
        DCB changed = dcb;
        b.change(changed);
        EXPECT_FALSE(SetCommState(port, &changed));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        DCB now{};
        ASSERT_TRUE(GetCommState(port, &now));
        // The whole structure is compared: a refused call must not have applied part of the
        // settings.
        EXPECT_EQ(std::memcmp(&now, &dcb, sizeof(DCB)), 0);
    }

    DCB good = dcb;
    good.BaudRate = 115200;
    good.ByteSize = 7;
    good.Parity = EVENPARITY;
    good.fParity = 1;
    good.StopBits = TWOSTOPBITS;
    good.EvtChar = '\n';
    good.DCBlength = 0; // not looked at
    ASSERT_TRUE(SetCommState(port, &good));
    DCB now{};
    ASSERT_TRUE(GetCommState(port, &now));
    // The length passed in was 0, but GetCommState reports the real size, so the expected copy is
    // corrected before the comparison.
    good.DCBlength = sizeof(DCB);
    EXPECT_EQ(std::memcmp(&now, &good, sizeof(DCB)), 0);

    // A configuration applies its DCB.
    COMMCONFIG cc{};
    // Too small on purpose: the call fails and writes the size needed, 52 bytes, into SIZE, which
    // the second call then passes back.
    DWORD size = 4;
    EXPECT_FALSE(GetDefaultCommConfigW(L"COM5", &cc, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 52u);
    ASSERT_TRUE(GetDefaultCommConfigW(L"COM5", &cc, &size));
    EXPECT_EQ(size, 52u);
    // The defaults belong to the name, not to the open port, which was set to 115200 just above.
    EXPECT_EQ(cc.dcb.BaudRate, 9600u);
    cc.dcb.BaudRate = 115200;
    cc.dcb.fDtrControl = DTR_CONTROL_DISABLE;
    ASSERT_TRUE(SetCommConfig(port, &cc, sizeof(cc)));
    ASSERT_TRUE(GetCommState(port, &now));
    EXPECT_EQ(now.BaudRate, 115200u);
    // The port had 7 data bits; 8 shows that the configuration replaced the whole DCB and not just
    // the fields changed here.
    EXPECT_EQ(now.ByteSize, 8);
    // Only the DTR bit is tested, so the state of RTS does not matter.
    EXPECT_TRUE(card.WaitForControl(0x02, [](BYTE v) { return (v & kDtr) == 0; }));

    // Five different values, so that fields swapped or dropped on the way would show.
    COMMTIMEOUTS t{1, 2, 3, 4, 5};
    ASSERT_TRUE(SetCommTimeouts(port, &t));
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(port, &back));
    EXPECT_EQ(std::memcmp(&t, &back, sizeof(t)), 0);
    DWORD mask = 0;
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_DSR));
    ASSERT_TRUE(GetCommMask(port, &mask));
    EXPECT_EQ(mask, static_cast<DWORD>(EV_RXCHAR | EV_DSR));
    EXPECT_TRUE(SetupComm(port, 4096, 4096));
    CloseHandle(port);
}

TEST_F(NullModem, QueuesArePurgedAndCounted)
{
    WirePeer card(5, kDtr);
    HANDLE port = OpenPort(5);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
    card.SendData("12345");
    card.SendData("678");
    // Count until everything has arrived.
    COMSTAT stat{};
    for (int i = 0; i < 500 && stat.cbInQue < 8; ++i) {
        NextEvent(port);
        ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
    }
    EXPECT_EQ(stat.cbInQue, 8u);
    ASSERT_TRUE(PurgeComm(port, PURGE_RXCLEAR));
    ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
    EXPECT_EQ(stat.cbInQue, 0u);
    EXPECT_FALSE(PurgeComm(port, 0x10));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // An aborted write ends with ERROR_OPERATION_ABORTED.
    // (More bytes than the transmit FIFO takes, so that the write waits.)
    SetBaud(port, CBR_110);
    const std::string slow = "slow bytes, more than a FIFO holds";
    const DWORD slowLength = static_cast<DWORD>(slow.size());
    Pending w;
    DWORD written = 0;
    ASSERT_FALSE(WriteFile(port, slow.data(), slowLength, &written, &w.ov));
    ASSERT_TRUE(PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR));
    ASSERT_TRUE(w.Done());
    EXPECT_FALSE(GetOverlappedResult(port, &w.ov, &written, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_LT(written, slowLength);
    CloseHandle(port);
}

TEST_F(NullModem, OutputFlowControlHoldsTransmission)
{
    // The card's RTS is our CTS and its DTR our DSR: with CTS or DSR flow
    // control nothing leaves while that line is down, and the other line
    // holds nothing back.
    struct Case {
        const char* what;
        bool cts, dsr;  // fOutxCtsFlow, fOutxDsrFlow
        BYTE heldLines; // the card's lines while the write waits
        bool ctsHold, dsrHold;
    };
    const Case cases[] = {
        {"CTS flow, CTS down", true, false, kDtr, true, false},
        {"DSR flow, DSR down", false, true, kRts, false, true},
        {"both, both down", true, true, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WirePeer card(5, c.heldLines);
        HANDLE port = OpenPort(5);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = CBR_115200;
        dcb.fOutxCtsFlow = c.cts;
        dcb.fOutxDsrFlow = c.dsr;
        ASSERT_TRUE(SetCommState(port, &dcb));
        Pending w;
        DWORD written = 0;
        ASSERT_FALSE(WriteFile(port, "held", 4, &written, &w.ov));
        EXPECT_FALSE(w.Done(100));
        COMSTAT stat{};
        ASSERT_TRUE(ClearCommError(port, nullptr, &stat));
        EXPECT_EQ(static_cast<bool>(stat.fCtsHold), c.ctsHold);
        EXPECT_EQ(static_cast<bool>(stat.fDsrHold), c.dsrHold);
        EXPECT_EQ(stat.cbOutQue, 4u);
        card.SendLines(kDtr | kRts);
        ASSERT_TRUE(w.Done());
        std::string got;
        EXPECT_TRUE(card.WaitForData(4, &got));
        EXPECT_EQ(got, "held");
        CloseHandle(port);
    }
}

TEST_F(NullModem, WriteTimeoutEndsAWriteWithWhatLeft)
{
    WirePeer card(5, kDtr);
    HANDLE port = OpenPort(5, false);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    SetBaud(port, CBR_110); // 11 bytes a second
    COMMTIMEOUTS t{};
    // In 150 ms one or two bytes can leave at 11 a second, while all 23 would take about two
    // seconds.
    t.WriteTotalTimeoutConstant = 150;
    ASSERT_TRUE(SetCommTimeouts(port, &t));
    DWORD written = 99;
    // Running out of time is not an error: the call succeeds and only the count shows that the
    // write was cut short.
    EXPECT_TRUE(WriteFile(port, "a long line at 110 baud", 23, &written, nullptr));
    EXPECT_LT(written, 23u);
    CloseHandle(port);
}

TEST_F(NullModem, FramesAreReadWhateverTheirSplit)
{
    // Frames cut anywhere, joined, empty, unknown or longer than needed are
    // all taken as the protocol says.
    WirePeer card(5, kDtr);
    HANDLE port = OpenPort(5);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(port, EV_DSR));
    // Cuts a data frame inside its header: the type and the low length byte (3) come now, the high
    // length byte with the next piece. The pauses make it likely that the port reads the pieces
    // separately.
    card.SendRaw({0x01, 3});
    usleep(10000);
    card.SendRaw({0, 'a', 'b'});
    usleep(10000);
    // In order: the last byte of the first frame, an unknown type 0x09 with 2 bytes, an empty data
    // frame, a lines frame of 3 bytes of which only the first (0) counts, and a data frame with
    // 'd'.
    card.SendRaw({'c', 0x09, 2, 0, 0xAA, 0xBB, 0x01, 0, 0, 0x02, 3, 0, 0, 9, 9, 0x01, 1, 0, 'd'});
    // The 'd' comes after the lines frame, so once it has been read the modem status below is up
    // to date.
    EXPECT_EQ(ReadSome(port, 4), "abcd");
    // The lines frame with extra bytes still changed DSR (DTR 1 -> 0).
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &status));
    EXPECT_EQ(status & MS_DSR_ON, 0u);
    CloseHandle(port);
}

} // namespace
