// COM ports on a tty: a pseudo-terminal stands in for the device (it has no
// modem lines), the test holds its master side.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "vyr_platform.h"
#include "vzt.h"

namespace {

// Drives the Win32 COM port calls against a Linux pty. The fixture links the slave's path as
// dev/com7 in a temporary machine root, which is what makes COM7 openable, and keeps the master
// descriptor. The tests open COM7 and act as the far end through master_: they write to it,
// collect what was sent, read the line settings off it, or close it to play an unplugged device.
// The link has to exist before Open is called.
class PseudoTerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        int slave = -1;
        char name[128] = {};
        // openpty fills name without being told its size, so the buffer must have room to spare
        // for a pts path.
        ASSERT_EQ(openpty(&master_, &slave, name, nullptr, nullptr), 0);
        close(slave); // the pty lives on as long as the master is open
        ASSERT_EQ(mkdir((root_.Path() + "/dev").c_str(), 0755), 0);
        ASSERT_EQ(symlink(name, (root_.Path() + "/dev/com7").c_str()), 0);
        // The master side reads raw too.
        termios tio{};
        // On Linux, termios calls on a master act on the slave's settings, so echo and line
        // editing are already off before a port is opened.
        tcgetattr(master_, &tio);
        cfmakeraw(&tio);
        tcsetattr(master_, TCSANOW, &tio);
    }
    void TearDown() override
    {
        // master_ is -1 when openpty failed or when a test has closed the master itself.
        if (master_ >= 0)
            close(master_);
    }

    // By default the handle is overlapped, so calls on it may end in ERROR_IO_PENDING; passing 0
    // gives a blocking one. The caller closes it.
    HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED)
    {
        return CreateFileW(L"\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }

    // What the master side receives within a few seconds, COUNT bytes.
    std::string MasterRead(std::size_t count)
    {
        std::string got;
        // At most 500 polls of 10 ms, about 5 seconds. On timeout the short string is returned, so
        // the caller's comparison fails instead of hanging. A read may also bring more than COUNT
        // bytes, and the surplus then shows in the comparison.
        for (int i = 0; i < 500 && got.size() < count; ++i) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[256];
                ssize_t n = read(master_, buf, sizeof(buf));
                if (n > 0)
                    got.append(buf, static_cast<std::size_t>(n));
            }
        }
        return got;
    }

    vzt::TempRoot root_;
    int master_ = -1;
};

// The length 11 given with the literal keeps its embedded NUL, where a plain C string would end.
TEST_F(PseudoTerminal, RawBytesBothWays)
{
    HANDLE port = Open(0);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    // Line ends, control characters and XON/XOFF pass untouched.
    const std::string raw("a\r\n\x03\x04\x11\x13\x7f\xff\0z", 11);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, raw.data(), static_cast<DWORD>(raw.size()), &written, nullptr));
    EXPECT_EQ(written, raw.size());
    EXPECT_EQ(MasterRead(raw.size()), raw);

    ASSERT_EQ(write(master_, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    COMMTIMEOUTS t{};
    // With the other timeouts zero, the read ends when all 11 bytes are there or after 5 seconds.
    t.ReadTotalTimeoutConstant = 5000;
    ASSERT_TRUE(SetCommTimeouts(port, &t));
    std::string back(raw.size(), '?');
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(port, back.data(), static_cast<DWORD>(back.size()), &got, nullptr));
    // Cutting to the count read makes a short read show up as a difference.
    back.resize(got);
    EXPECT_EQ(back, raw);
    CloseHandle(port);
}

TEST_F(PseudoTerminal, OverlappedReadCompletesOnArrivalWithAnEvent)
{
    HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(port, EV_RXCHAR | EV_RXFLAG));
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.EvtChar = '>';
    ASSERT_TRUE(SetCommState(port, &dcb));
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD events = 0;
    // Nothing has been sent yet, so the wait must stay pending. The master writes only afterwards,
    // which proves that arrival is what completes it.
    ASSERT_FALSE(WaitCommEvent(port, &events, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(write(master_, "d<1>", 4), 4);
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(port, &ov, &n, FALSE));
    // Only EV_RXCHAR is required: the wait may end on the first bytes, before the '>' has come in.
    EXPECT_TRUE(events & EV_RXCHAR);
    // Non-blocking reads collect what has arrived until nothing is left.
    COMMTIMEOUTS t{MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &t));
    std::string all;
    for (int i = 0; i < 500 && all.size() < 4; ++i) {
        char buf[8];
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(port, buf, sizeof(buf), &got, &ov));
        all.append(buf, got);
        if (!got)
            usleep(2000);
    }
    EXPECT_EQ(all, "d<1>");
    CloseHandle(ov.hEvent);
    CloseHandle(port);
}

TEST_F(PseudoTerminal, ModemLineCallsFailWithoutModemLines)
{
    HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    for (DWORD function : {SETDTR, CLRDTR, SETRTS, CLRRTS}) {
        SCOPED_TRACE(function);
        EXPECT_FALSE(EscapeCommFunction(port, function));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    }
    DWORD status = 0;
    EXPECT_FALSE(GetCommModemStatus(port, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    // DTR settings in a DCB are kept; the line settings themselves apply.
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    // The DCB must be accepted although there are no lines to switch; only the direct calls above
    // report that.
    ASSERT_TRUE(SetCommState(port, &dcb));
    ASSERT_TRUE(GetCommState(port, &dcb));
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    // Break is a state of the data line, so it works without modem lines.
    EXPECT_TRUE(EscapeCommFunction(port, SETBREAK));
    EXPECT_TRUE(EscapeCommFunction(port, CLRBREAK));
    CloseHandle(port);
}

TEST_F(PseudoTerminal, LineSettingsReachTheTerminal)
{
    HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    struct Case {
        DWORD baud;
        BYTE size, parity, stop;
        tcflag_t expected; // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
    };
    // Mark parity is PARODD with CMSPAR, space parity CMSPAR alone. termios has no one and a half
    // stop bits, so ONE5STOPBITS becomes CSTOPB.
    const Case cases[] = {
        {115200, 8, NOPARITY, ONESTOPBIT, CS8},
        {9600, 7, EVENPARITY, ONESTOPBIT, CS7 | PARENB},
        {4800, 7, ODDPARITY, TWOSTOPBITS, CS7 | PARENB | PARODD | CSTOPB},
        {2400, 6, MARKPARITY, ONESTOPBIT, CS6 | PARENB | PARODD | CMSPAR},
        {1200, 5, SPACEPARITY, ONE5STOPBITS, CS5 | PARENB | CMSPAR | CSTOPB},
        {250000, 8, NOPARITY, TWOSTOPBITS, CS8 | CSTOPB}, // not a standard rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        DCB dcb{};
        ASSERT_TRUE(GetCommState(port, &dcb));
        dcb.BaudRate = c.baud;
        dcb.ByteSize = c.size;
        dcb.Parity = c.parity;
        dcb.fParity = c.parity != NOPARITY;
        dcb.StopBits = c.stop;
        ASSERT_TRUE(SetCommState(port, &dcb));
        // A pty's master shows its slave's settings. A pty keeps 8 bits
        // without parity whatever it is told; the rest shows through.
        termios tio{};
        ASSERT_EQ(tcgetattr(master_, &tio), 0);
        const tcflag_t kept = PARODD | CMSPAR | CSTOPB;
        // For the 4800 row this compares PARODD | CSTOPB; CS7 and PARENB are masked out on both
        // sides.
        EXPECT_EQ(tio.c_cflag & kept, c.expected & kept);
        EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.parity != NOPARITY);
        DCB back{};
        ASSERT_TRUE(GetCommState(port, &back));
        EXPECT_EQ(back.BaudRate, c.baud);
    }
    // The rate is the device's: a port opened again starts with it.
    CloseHandle(port);
    port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB reopened{};
    ASSERT_TRUE(GetCommState(port, &reopened));
    // 250000 is left over from the last row of the table.
    EXPECT_EQ(reopened.BaudRate, 250000u);

    // Software flow control is the terminal's own.
    DCB dcb{};
    ASSERT_TRUE(GetCommState(port, &dcb));
    // fOutX lets received XOFF pause our output (IXON); fInX sends XOFF to hold back the other
    // side (IXOFF).
    dcb.fOutX = 1;
    dcb.fInX = 1;
    ASSERT_TRUE(SetCommState(port, &dcb));
    termios tio{};
    ASSERT_EQ(tcgetattr(master_, &tio), 0);
    EXPECT_TRUE(tio.c_iflag & IXON);
    EXPECT_TRUE(tio.c_iflag & IXOFF);
    CloseHandle(port);
}

TEST_F(PseudoTerminal, ExclusiveAndGoneWhenTheOtherSideCloses)
{
    HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // All-zero timeouts mean no time limit, so only data or the hangup can end the read.
    COMMTIMEOUTS t{};
    ASSERT_TRUE(SetCommTimeouts(port, &t));
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buf[4];
    DWORD got = 0;
    ASSERT_FALSE(ReadFile(port, buf, sizeof(buf), &got, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    close(master_);
    // Keeps TearDown from closing the same descriptor number twice.
    master_ = -1;
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
    // The event is signalled for a failed read too; the error comes out only here.
    EXPECT_FALSE(GetOverlappedResult(port, &ov, &got, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    CloseHandle(ov.hEvent);
    CloseHandle(port);
}

TEST_F(PseudoTerminal, TransmitEmptyAfterAWrite)
{
    HANDLE port = Open();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetCommMask(port, EV_TXEMPTY));
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    // The write may finish at once or stay pending; both are fine, and the pending one is waited
    // for.
    if (!WriteFile(port, "hello", 5, &written, &ov)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_TRUE(GetOverlappedResult(port, &ov, &written, TRUE));
    }
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(MasterRead(5), "hello");
    DWORD events = 0;
    OVERLAPPED wait{};
    wait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The output may have drained before this wait begins, so the event has to be remembered from
    // the write on.
    if (!WaitCommEvent(port, &events, &wait)) {
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        ASSERT_EQ(WaitForSingleObject(wait.hEvent, 5000), WAIT_OBJECT_0);
    }
    // An exact match holds because the mask lets through nothing but EV_TXEMPTY.
    EXPECT_EQ(events, static_cast<DWORD>(EV_TXEMPTY));
    CloseHandle(wait.hEvent);
    CloseHandle(ov.hEvent);
    CloseHandle(port);
}

} // namespace
