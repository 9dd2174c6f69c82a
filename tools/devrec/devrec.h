// Device records of a machine root: serial port devices as the device
// installer lists them, made and removed through its documented calls. Used
// by the vzdev program, the simulated card and tests. They act on the
// current machine root (VYRZIDI_ROOT).
#pragma once

#include <string>
#include <vector>

#include "vyr_platform.h"

namespace vz::devrec {

struct Record {
    std::wstring instanceId;   // set by Add and List
    std::wstring friendlyName; // "" leaves the property out
    std::wstring portName;     // "" makes no PortName
    std::wstring service = L"Serial";
    std::wstring mfg = L"Vantrel";
    std::wstring description; // "" : the friendly name up to " (COM"
    bool present = true;
};

// "Vantrel Serial Port Device (COM8)" with PortName COM8.
Record CardPort(int comNumber, const std::wstring& name = L"Vantrel Serial Port Device");

// Makes a registered record of the Ports class, ROOT\<deviceName>\NNNN, and
// sets RECORD's instance ID. False with the error code on failure.
bool Add(Record& record, const std::wstring& deviceName = L"VYRZIDI_PORT", DWORD* error = nullptr);
// Removes the device with this instance ID.
bool Remove(const std::wstring& instanceId, DWORD* error = nullptr);
// Every device of the Ports class (records and hardware ports), in the
// device installer's order.
std::vector<Record> List(bool presentOnly = false);

} // namespace vz::devrec
