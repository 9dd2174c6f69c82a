// The card's ports: choosing the command port, finding the card's own NMEA
// port, opening the NMEA output port, and pushing the stored configuration
// to the card.
#include <cstdio>
#include <new>

#include "CSerial.h"
#include "SoftwareConfig.h"
#include "VyrDiscovery.h"
#include "VyrLink.h"
#include "VyrMessages.h"
#include "VyrShared.h"

namespace {

// The probes give up after this many empty reads, each followed by a 1 ms
// sleep (a count, not a time: Windows rounds each sleep up to its tick).
const int kCardProbeEmptyReads = 500;
const int kNmeaProbeEmptyReads = 2000;

DWORD NmeaBaudRate(DWORD dwStored)
{
    switch (dwStored) {
    case 4800:
    case 9600:
    case 19200:
    case 38400:
    case 57600:
    case 115200:
        return dwStored;
    default:
        return 9600;
    }
}

// Reads one byte from PORT; false when nothing has arrived (or the read failed).
bool ReadByte(CSerial& port, char& c)
{
    DWORD dwRead = 0;
    return port.Read(&c, 1, &dwRead, nullptr, INFINITE) == ERROR_SUCCESS && dwRead == 1;
}

// The card's NMEA output on its own port, with GGA and VTG or with nothing.
void SendNmeaProbe(bool bOn, DWORD dwBaudRate)
{
    char szMessage[128];
    if (bOn)
        std::snprintf(szMessage, sizeof(szMessage), "p<1,%d,1,0,2,0,4,0,0,0,0>", static_cast<int>(dwBaudRate));
    else
        std::snprintf(szMessage, sizeof(szMessage), "p<1,%d,0,0,0,0,0,0,0,0,0>", static_cast<int>(dwBaudRate));
    WriteCardMessage(szMessage);
    Sleep(100);
}

} // namespace

CSoftwareConfig* NewLinkConfiguration(bool bWithZones)
{
    CSoftwareConfig* pConfig = new (std::nothrow) CSoftwareConfig(g_vyrState.context);
    if (!pConfig)
        return nullptr;
    pConfig->VerifyRegistryKeys();
    pConfig->LoadConfigFromRegistry();
    if (bWithZones)
        pConfig->GetRegistryTimeZones();
    return pConfig;
}

bool ProbeCardPort(int nPort)
{
    SerialPortSet* pPorts = g_vyrState.ports;
    CloseCardPort();
    if (!OpenCardPortOn(nPort)) {
        CloseCardPort();
        return false;
    }
    CSerial& port = pPorts->cardPort;
    // No other thread writes while the port is probed.
    port.WriteString("d", nullptr, nullptr, VYR_CARD_WRITE_TIMEOUT_MS);
    bool bFound = false;
    bool bSawE = false;
    int nEmpty = 0;
    int nBytes = 0;
    while (!bFound && nEmpty < kCardProbeEmptyReads && nBytes < VYR_CARD_PROBE_BYTES) {
        char c = 0;
        if (!ReadByte(port, c)) {
            ++nEmpty;
            Sleep(1);
            continue;
        }
        ++nBytes;
        if (bSawE) {
            bFound = c == '<';
            bSawE = false;
        } else {
            bSawE = c == 'e';
        }
    }
    CloseCardPort();
    return bFound;
}

bool OpenNmeaPort(int nPort, DWORD dwBaudRate, DWORD dwDataBits, DWORD dwParity, DWORD dwStopBits)
{
    CSerial& port = g_vyrState.ports->nmeaPort;
    if (!OpenComPortForSetup(port, nPort))
        return false;
    const int nParity = dwParity == 1 ? ODDPARITY : dwParity == 2 ? EVENPARITY : NOPARITY;
    if (port.Setup(NmeaBaudRate(dwBaudRate), static_cast<BYTE>(dwDataBits == 7 ? 7 : 8), nParity,
                   static_cast<BYTE>(dwStopBits == 2 ? TWOSTOPBITS : ONESTOPBIT)) == ERROR_SUCCESS)
        return true;
    // A port left open but not set up would send the relayed sentences at
    // whatever rate it had.
    port.Close();
    return false;
}

bool ProbeNmeaPort(int nPort)
{
    CSoftwareConfig* pConfig = NewLinkConfiguration();
    if (!pConfig)
        return false;
    const REGISTRY_KEYS& keys = pConfig->srMyKeys;
    CSerial& nmea = g_vyrState.ports->nmeaPort;
    nmea.Close();
    if (!OpenNmeaPort(nPort, keys.nmeaBaudRate, keys.nmeaDataBits, keys.nmeaParity, keys.nmeaStopBits)) {
        nmea.Close();
        delete pConfig;
        return false;
    }
    SendNmeaProbe(true, keys.nmeaBaudRate);
    int nState = 0; // characters of "$GP" seen in a row
    int nEmpty = 0;
    while (nState < 3 && nEmpty < kNmeaProbeEmptyReads) {
        char c = 0;
        if (!ReadByte(nmea, c)) {
            ++nEmpty;
            Sleep(1);
            continue;
        }
        nState = c == "$GP"[nState] ? nState + 1 : 0;
    }
    SendNmeaProbe(false, keys.nmeaBaudRate);
    delete pConfig;
    nmea.Close();
    return nState == 3;
}

bool SelectCardPort(CSoftwareConfig* pConfig, bool bRestore)
{
    REGISTRY_KEYS& keys = pConfig->srMyKeys;
    const int nConfigured = static_cast<int>(keys.pciComPortNumber);
    if (nConfigured != 0 && ProbeCardPort(nConfigured))
        return true;

    SerialPortSet* pPorts = g_vyrState.ports;
    ClearCardPortList();
    EnumerateCardPorts(pPorts->presentOnly ? 0x00000007u : 0x80000007u, pPorts->serialServiceOnly);
    const CARD_PORT_LIST& list = CardPortList();
    // A listed port's number is the low 16 bits of its entry's.
    auto portAt = [&list](int i) { return list.entries[i].portNumber & 0xFFFF; };
    const int nCount = list.count;
    int nCard = 0;
    for (int i = 0; i < nCount && !nCard; ++i) {
        if (ProbeCardPort(portAt(i)))
            nCard = portAt(i);
    }
    if (!nCard)
        return false;
    if (bRestore) {
        // For this run only: the stored settings stay as they are.
        keys.pciComPortNumber = static_cast<DWORD>(nCard);
        return true;
    }

    // The card's port stays open while its second port is searched: the
    // probes ask the card to put NMEA out there. A failure goes unreported;
    // the probe messages then go nowhere.
    OpenCardPortOn(nCard);
    int nVirtual = 0;
    for (int i = 0; i < nCount && !nVirtual; ++i) {
        const int nPort = portAt(i);
        if (nPort != nCard && ProbeNmeaPort(nPort))
            nVirtual = nPort;
    }
    CloseCardPort();

    // Only the port numbers are written back: the rest of this object was
    // read before the probing, and a configuration saved meanwhile by the
    // configuration program or a client must survive. A failed save is
    // searched again at the next start.
    keys.pciComPortNumber = static_cast<DWORD>(nCard);
    keys.pciVirtualComPortNumber = static_cast<DWORD>(nVirtual);
    keys.nmeaComPortNumber = static_cast<DWORD>(nVirtual);
    pConfig->SavePortNumbersToRegistry();
    return true;
}

void PushConfiguration()
{
    CSoftwareConfig* pConfig = NewLinkConfiguration();
    if (!pConfig)
        return;
    const REGISTRY_KEYS& keys = pConfig->srMyKeys;
    SendTimeCodeConfiguration(keys);
    Sleep(100);
    SendNmeaConfiguration(keys.nmeaComPortNumber == keys.pciVirtualComPortNumber, keys.nmeaBaudRate,
                          keys.nmeaMessagesBitMap);
    Sleep(100);
    delete pConfig;
}
