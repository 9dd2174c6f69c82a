// CSerial against a virtual null-modem whose far end the test holds, and
// against a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "CSerial.h"
#include "VyrLink.h"
#include "VyrProcessState.h"
#include "linepeer.h"
#include "port_doubles.h"
#include "vz/fault.h"
#include "vzt.h"

namespace {

const wchar_t kName[] = L"COM5";
const wchar_t kDevice[] = L"\\\\.\\COM5";

// Reads what arrives within about a second, non-blocking reads.
std::string ReadSome(CSerial& port, std::size_t want)
{
    std::string got;
    for (int i = 0; i < 200 && got.size() < want; ++i) {
        char buffer[64];
        DWORD n = 0;
        EXPECT_EQ(port.Read(buffer, sizeof(buffer), &n, nullptr, INFINITE), 0);
        got.append(buffer, n);
        if (!n)
            Sleep(5);
    }
    return got;
}

class SerialPort : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(peer_.Started()); }

    // The card's port as the library opens it (COM5, the test's peer).
    CSerial& OpenCard()
    {
        EXPECT_TRUE(fnSerialComPortInit(&ports_, 5));
        return ports_.cardPort;
    }


    // The peer sends TEXT and one read that waits for its whole count gets
    // exactly it: nothing of what went before is left over or lost.
    void ExpectReadsNext(CSerial& port, const std::string& text)
    {
        peer_.Send(text);
        char buffer[16];
        DWORD read = 0;
        EXPECT_EQ(port.Read(buffer, static_cast<DWORD>(text.size()), &read, nullptr, 5000), 0);
        EXPECT_EQ(std::string(buffer, read), text);
    }

    vzt::TempRoot root_;
    vzt::LinePeer peer_{5};
    SerialPortSet ports_; // closed before the peer goes
};

TEST_F(SerialPort, OpenCloseAndTheWrappersOwnErrors)
{
    CSerial port;
    EXPECT_EQ(port.Close(), 0); // closing a closed port succeeds
    EXPECT_EQ(port.Open(L"COM9", L"\\\\.\\COM9", 0, 0, true), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(port.IsOpen());

    ASSERT_EQ(port.Open(kName, kDevice, 0, 0, true), 0);
    ASSERT_TRUE(peer_.WaitConnected(true));
    HANDLE before = port.GetHandle();
    EXPECT_EQ(port.Open(kName, kDevice, 0, 0, true), ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(port.GetHandle(), before);
    EXPECT_EQ(port.WriteString("still", nullptr, nullptr, INFINITE), 0);
    EXPECT_EQ(peer_.WaitBytes(5), "still");

    // The port is exclusive: a second object cannot open it.
    CSerial other;
    EXPECT_EQ(other.Open(kName, kDevice, 0, 0, true), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(other.IsOpen());

    EXPECT_EQ(port.Close(), 0);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(peer_.WaitConnected(false));
}

TEST_F(SerialPort, EveryOperationOnAClosedPortAnswersInvalidHandle)
{
    CSerial port;
    char buffer[4];
    DWORD count = 7;
    EXPECT_EQ(port.Setup(9600, 8, 0, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.SetEventChar('x', true), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.SetMask(EV_DSR), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.WaitEvent(nullptr, 10), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.SetupHandshaking(0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.SetupReadTimeouts(0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.Write("x", 1, &count, nullptr, INFINITE), ERROR_INVALID_HANDLE);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(port.Read(buffer, 4, &count, nullptr, INFINITE), ERROR_INVALID_HANDLE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(port.GetBaudrate(), 0xFFFFFFFFu);
    EXPECT_EQ(port.GetLastErrorCode(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.GetDataBits(), 0xFFFFFFFFu);
    EXPECT_EQ(port.GetParity(), 0xFFFFFFFFu);
    EXPECT_EQ(port.GetStopBits(), 0xFFFFFFFFu);
    EXPECT_EQ(port.GetHandshaking(), 0xFFFFFFFFu);
    EXPECT_EQ(port.GetEventMask(), 0u);
    EXPECT_EQ(port.GetEventChar(), 0);
}

TEST_F(SerialPort, CardLineSettingsAndGetters)
{
    SerialPortSet ports;
    EXPECT_FALSE(fnSerialComPortInit(&ports, 0));
    EXPECT_FALSE(fnSerialComPortInit(&ports, -3));
    EXPECT_FALSE(fnSerialComPortInit(&ports, 8)); // nothing there
    ASSERT_TRUE(fnSerialComPortInit(&ports, 5));
    CSerial& port = ports.cardPort;
    EXPECT_EQ(port.GetBaudrate(), 115200u);
    EXPECT_EQ(port.GetDataBits(), 8u);
    EXPECT_EQ(port.GetParity(), 0u);
    EXPECT_EQ(port.GetStopBits(), 0u);
    EXPECT_EQ(port.GetHandshaking(), 0u);
    EXPECT_EQ(port.GetEventMask(), static_cast<DWORD>(EV_RXCHAR | EV_BREAK | EV_ERR));

    EXPECT_EQ(port.Setup(9600, 7, EVENPARITY, TWOSTOPBITS), 0);
    EXPECT_EQ(port.GetBaudrate(), 9600u);
    EXPECT_EQ(port.GetDataBits(), 7u);
    EXPECT_EQ(port.GetParity(), static_cast<DWORD>(EVENPARITY));
    EXPECT_EQ(port.GetStopBits(), static_cast<DWORD>(TWOSTOPBITS));

    // Parity is reported only while parity checking is on.
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    ASSERT_TRUE(GetCommState(port.GetHandle(), &dcb));
    dcb.Parity = ODDPARITY;
    dcb.fParity = FALSE;
    ASSERT_TRUE(SetCommState(port.GetHandle(), &dcb));
    EXPECT_EQ(port.GetParity(), 0u);

    for (int mode : {1, 2, 0}) {
        EXPECT_EQ(port.SetupHandshaking(mode), 0);
        EXPECT_EQ(port.GetHandshaking(), static_cast<DWORD>(mode));
    }
    EXPECT_EQ(port.SetupHandshaking(1), 0);
    EXPECT_EQ(port.SetupHandshaking(3), static_cast<LONG>(E_INVALIDARG));
    EXPECT_EQ(port.GetHandshaking(), 1u);

    COMMTIMEOUTS before{}, after{};
    ASSERT_TRUE(GetCommTimeouts(port.GetHandle(), &before));
    EXPECT_EQ(port.SetupReadTimeouts(2), static_cast<LONG>(E_INVALIDARG));
    ASSERT_TRUE(GetCommTimeouts(port.GetHandle(), &after));
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_EQ(before.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(before.ReadTotalTimeoutMultiplier, 0u);

    EXPECT_EQ(port.SetEventChar('\n', true), 0);
    EXPECT_EQ(port.GetEventChar(), '\n');
    EXPECT_EQ(port.GetEventMask(), static_cast<DWORD>(EV_RXCHAR | EV_BREAK | EV_ERR | EV_RXFLAG));
}

TEST_F(SerialPort, WithoutOverlappedIoOnlyInfiniteCallsWithoutAnOverlappedWork)
{
    CSerial port;
    ASSERT_EQ(port.Open(kName, kDevice, 0, 0, false), 0);
    ASSERT_TRUE(peer_.WaitConnected(true));
    DWORD written = 9;
    EXPECT_EQ(port.Write("abc", 3, &written, nullptr, 100), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(written, 0u);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(port.Write("abc", 3, &written, &ov, INFINITE), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(port.WaitEvent(&ov, INFINITE), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(port.WaitEvent(nullptr, 100), ERROR_INVALID_FUNCTION);
    char buffer[8];
    DWORD read = 9;
    EXPECT_EQ(port.Read(buffer, 8, &read, nullptr, 50), ERROR_INVALID_FUNCTION);
    CloseHandle(ov.hEvent);

    // A non-blocking read of an empty queue answers at once with nothing.
    EXPECT_EQ(port.Read(buffer, 8, &read, nullptr, INFINITE), 0);
    EXPECT_EQ(read, 0u);

    EXPECT_EQ(port.WriteString("xyz", &written, nullptr, INFINITE), 0);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(peer_.WaitBytes(3), "xyz"); // and nothing of the refused writes
    peer_.Send("hello");
    EXPECT_EQ(ReadSome(port, 5), "hello");
}

TEST_F(SerialPort, OverlappedReadsWithThePrivateAndTheCallersOverlapped)
{
    CSerial& port = OpenCard();
    ASSERT_EQ(port.SetupReadTimeouts(1), 0); // a read now waits for its whole count

    // The wrapper's own wait runs out: the read is cancelled and reports 1460,
    // and no byte that arrives afterwards is lost to it.
    char buffer[16];
    DWORD read = 9;
    EXPECT_EQ(port.Read(buffer, 4, &read, nullptr, 100), ERROR_TIMEOUT);
    EXPECT_EQ(read, 0u);
    ExpectReadsNext(port, "wxyz");

    // With the caller's OVERLAPPED the read is left pending for the caller.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(port.Read(buffer, 3, &read, &ov, INFINITE), 0);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    peer_.Send("123");
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
    DWORD done = 0;
    ASSERT_TRUE(GetOverlappedResult(port.GetHandle(), &ov, &done, FALSE));
    EXPECT_EQ(std::string(buffer, done), "123");

    // A write through the caller's OVERLAPPED completes and signals it.
    ResetEvent(ov.hEvent);
    DWORD written = 0;
    EXPECT_EQ(port.Write("ping", 4, &written, &ov, INFINITE), 0);
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(port.GetHandle(), &ov, &done, TRUE));
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(peer_.WaitBytes(4), "ping");
    CloseHandle(ov.hEvent);
}

TEST_F(SerialPort, CommEventWaitsSeeTheCardsLineChanges)
{
    CSerial& port = OpenCard();
    ASSERT_EQ(port.SetMask(EV_DSR | EV_RXCHAR), 0);
    ASSERT_TRUE(peer_.WaitConnected(true));

    // Nothing happens: the private wait runs out and cancels.
    EXPECT_EQ(port.WaitEvent(nullptr, 100), ERROR_TIMEOUT);

    // The serial event thread's way: its own OVERLAPPED, INFINITE, then it waits.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(port.WaitEvent(&ov, INFINITE), 0);
    peer_.SetLines(false, true);
    peer_.SetLines(true, true);
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(port.TakeLastEvent() & EV_DSR);
    EXPECT_EQ(port.TakeLastEvent(), 0u);

    // The private wait, completed by received bytes.
    ResetEvent(ov.hEvent);
    peer_.Send("q");
    EXPECT_EQ(port.WaitEvent(nullptr, 5000), 0);
    CloseHandle(ov.hEvent);
}

TEST_F(SerialPort, DtrEscapesReachTheCard)
{
    SerialPortSet ports;
    ASSERT_TRUE(fnSerialComPortInit(&ports, 5));
    HANDLE h = ports.cardPort.GetHandle();
    // Each level as it reaches the card: the port's own set-up may change
    // DTR too, so counting changes could end the wait before the last one.
    ASSERT_TRUE(EscapeCommFunction(h, SETDTR));
    EXPECT_TRUE(peer_.WaitDtr(true));
    ASSERT_TRUE(EscapeCommFunction(h, CLRDTR));
    EXPECT_TRUE(peer_.WaitDtr(false));
}

TEST_F(SerialPort, ReadsAndWritesOnTwoThreadsEachWaitForTheirOwnEnd)
{
    // The serial event thread reads while other threads write. Each call
    // must return with its own transfer finished: a read pending for the
    // card's answer while a write completes, and the other way round.
    CSerial& port = OpenCard();
    ASSERT_EQ(port.SetupReadTimeouts(1), 0); // a read waits for its whole count
    ASSERT_TRUE(peer_.WaitConnected(true));

    const int kRounds = 150;
    std::thread reader([&] {
        for (int i = 0; i < kRounds; ++i) {
            char buffer[4] = {};
            DWORD read = 0;
            LONG result = port.Read(buffer, 4, &read, nullptr, 20000);
            std::string expected = "r" + std::to_string(1000 + i).substr(1);
            if (result != 0 || read != 4 || std::string(buffer, read) != expected) {
                ADD_FAILURE() << "read " << i << ": " << result << " " << read << " '" << std::string(buffer, read)
                              << "'";
                return;
            }
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::string message = "w" + std::to_string(1000 + i).substr(1);
            DWORD written = 0;
            LONG result = port.Write(message.data(), 4, &written, nullptr, 20000);
            if (result != 0 || written != 4) {
                ADD_FAILURE() << "write " << i << ": " << result << " " << written;
                return;
            }
        }
    });
    // The card answers each write once it has arrived, so that the reader
    // is pending while writes complete.
    std::string sent;
    for (int i = 0; i < kRounds; ++i) {
        std::string got = peer_.WaitBytes(4 * (i + 1), 20000);
        if (got.size() < 4u * (i + 1))
            break;
        peer_.Send("r" + std::to_string(1000 + i).substr(1));
    }
    writer.join();
    reader.join();
    std::string all = peer_.Take();
    ASSERT_EQ(all.size(), 4u * kRounds);
    for (int i = 0; i < kRounds; ++i)
        EXPECT_EQ(all.substr(4 * i, 4), "w" + std::to_string(1000 + i).substr(1));
}

TEST_F(SerialPort, ATimedOutReadCancelsItselfAloneAndLosesNothing)
{
    CSerial& port = OpenCard();
    ASSERT_EQ(port.SetupReadTimeouts(1), 0);
    ASSERT_EQ(port.SetMask(EV_DSR), 0);
    ASSERT_TRUE(peer_.WaitConnected(true));

    // The serial event thread's own comm event wait stays pending on the
    // same thread while a read of its runs out of time.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(port.WaitEvent(&ov, INFINITE), 0);
    char buffer[8];
    DWORD read = 9;
    EXPECT_EQ(port.Read(buffer, 4, &read, nullptr, 100), ERROR_TIMEOUT);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    peer_.SetLines(false, true);
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
    DWORD done = 0;
    EXPECT_TRUE(GetOverlappedResult(port.GetHandle(), &ov, &done, FALSE)) << GetLastError();
    EXPECT_TRUE(port.TakeLastEvent() & EV_DSR);
    CloseHandle(ov.hEvent);

    ExpectReadsNext(port, "abcd");
}

TEST_F(SerialPort, ATimedOutOperationIsOverOnlyOnceItsCancelHasTakenEffect)
{
    // On Windows a cancel completes the operation after CancelIo(Ex) has
    // returned; the wrapper's OVERLAPPED and the caller's buffer are in use
    // until then.
    CSerial& port = OpenCard();
    ASSERT_EQ(port.SetupReadTimeouts(1), 0);
    ASSERT_TRUE(peer_.WaitConnected(true));
    {
        vzt::LateCancels late(300);
        char buffer[4];
        DWORD read = 0;
        EXPECT_EQ(port.Read(buffer, 4, &read, nullptr, 50), ERROR_TIMEOUT);
        EXPECT_EQ(late.Asked(), 1);
        EXPECT_EQ(late.Applied(), late.Asked());
    }
    ExpectReadsNext(port, "wxyz");
}

TEST_F(SerialPort, AWriteHeldByFlowControlTimesOutAndThePortGoesOn)
{
    CSerial& port = OpenCard();
    ASSERT_EQ(port.SetupHandshaking(1), 0);
    ASSERT_TRUE(peer_.WaitConnected(true));
    peer_.SetLines(true, false); // the card holds CTS low
    Sleep(50);                   // the line change travels to the port first

    DWORD written = 9;
    EXPECT_EQ(port.Write("held", 4, &written, nullptr, 200), ERROR_TIMEOUT);
    EXPECT_EQ(written, 0u);
    peer_.SetLines(true, true);
    EXPECT_EQ(port.Write("free", 4, &written, nullptr, 5000), 0);
    EXPECT_EQ(written, 4u);
    // Nothing of the timed-out write went out, before or after.
    EXPECT_EQ(peer_.WaitBytes(4), "free");
    Sleep(100);
    EXPECT_EQ(peer_.Take(), "free");
}

TEST_F(SerialPort, OpenFailuresReleaseThePortOrKeepItAsEachStepRequires)
{
    struct Case {
        const char* what;
        VzFaultPoint fault; // VZ_FAULT_COUNT: none
        const wchar_t* configName;
        DWORD queue;
        LONG error;
        bool open;
        bool trace;
    } cases[] = {
        {"no event", VZ_FAULT_CREATE_EVENT, kName, 0, ERROR_NOT_ENOUGH_MEMORY, false, false},
        {"queues refused", VZ_FAULT_SETUP_COMM, kName, 4096, ERROR_INVALID_PARAMETER, false, false},
        {"no default configuration", VZ_FAULT_COUNT, L"COM77", 0, ERROR_BADKEY, true, true},
    };
    setenv("VYRZIDI_DEBUG_OUTPUT", "1", 1);
    for (const auto& c : cases) {
        CSerial port;
        if (c.fault != VZ_FAULT_COUNT)
            VzInjectFault(c.fault, static_cast<DWORD>(c.error), 1, 0);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(port.Open(c.configName, kDevice, c.queue, c.queue, true), c.error) << c.what;
        std::string trace = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(port.IsOpen(), c.open) << c.what;
        EXPECT_EQ(trace, c.trace ? "CSerial::Open - Unable to obtain default communication configuration: " +
                                       std::to_string(c.error) + "\n"
                                 : "")
            << c.what;
        if (c.open) {
            // Still usable with the port's own settings.
            EXPECT_EQ(port.WriteString("ok", nullptr, nullptr, 5000), 0) << c.what;
            EXPECT_EQ(peer_.WaitBytes(2), "ok") << c.what;
            peer_.Take();
            port.Close();
        }
        // The port was given back either way: it opens again.
        ASSERT_TRUE(peer_.WaitConnected(false)) << c.what;
        CSerial again;
        EXPECT_EQ(again.Open(kName, kDevice, c.queue, c.queue, true), 0) << c.what;
        ASSERT_TRUE(peer_.WaitConnected(true)) << c.what;
        again.Close();
        ASSERT_TRUE(peer_.WaitConnected(false)) << c.what;
    }
    unsetenv("VYRZIDI_DEBUG_OUTPUT");
}

// An open that cannot read the default configuration reports it and leaves
// the port open: the card port and the NMEA output port are set up all the
// same. An NMEA port whose set-up fails is closed, not left open at the rate
// it had.
TEST_F(SerialPort, CallersSetUpAPortWhoseDefaultConfigurationCouldNotBeRead)
{
    g_vyrState.ports = &ports_;
    VzInjectFault(VZ_FAULT_DEFAULT_COMM_CONFIG, ERROR_BADKEY, 1, 0);
    ASSERT_TRUE(fnSerialComPortInit(&ports_, 5));
    EXPECT_EQ(ports_.cardPort.GetBaudrate(), 115200u);
    EXPECT_EQ(ports_.cardPort.GetHandshaking(), 0u);
    ports_.cardPort.Close();
    ASSERT_TRUE(peer_.WaitConnected(false));

    CSerial& nmea = ports_.nmeaPort;
    VzInjectFault(VZ_FAULT_DEFAULT_COMM_CONFIG, ERROR_BADKEY, 1, 0);
    ASSERT_TRUE(OpenNmeaPort(5, 4800, 7, 2, 2));
    EXPECT_EQ(nmea.GetBaudrate(), 4800u);
    EXPECT_EQ(nmea.GetDataBits(), 7u);
    EXPECT_EQ(nmea.GetParity(), static_cast<DWORD>(EVENPARITY));
    EXPECT_EQ(nmea.GetStopBits(), static_cast<DWORD>(TWOSTOPBITS));
    nmea.Close();
    ASSERT_TRUE(peer_.WaitConnected(false));

    {
        vzt::RefusedCommStates refused;
        EXPECT_FALSE(OpenNmeaPort(5, 4800, 8, 0, 1));
    }
    EXPECT_FALSE(nmea.IsOpen());
    EXPECT_TRUE(peer_.WaitConnected(false));
    g_vyrState.ports = nullptr;
}

TEST(SerialPseudoTerminal, CarriesDataAndRefusesModemLines)
{
    vzt::TempRoot root;
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    std::filesystem::create_directories(root.Path() + "/dev");
    std::filesystem::create_symlink(name, root.Path() + "/dev/com6");

    SerialPortSet ports;
    ASSERT_TRUE(fnSerialComPortInit(&ports, 6));
    CSerial& port = ports.cardPort;
    EXPECT_EQ(port.WriteString("d", nullptr, nullptr, INFINITE), 0);
    char c = 0;
    ASSERT_EQ(read(master, &c, 1), 1);
    EXPECT_EQ(c, 'd');

    ASSERT_EQ(write(master, "e<", 2), 2);
    EXPECT_EQ(ReadSome(port, 2), "e<");

    // A pseudo-terminal has no DTR line to raise.
    EXPECT_FALSE(EscapeCommFunction(port.GetHandle(), SETDTR));
    EXPECT_NE(GetLastError(), 0u);
    port.Close();
    close(master);
    close(slave);
}

} // namespace
