// Device records for device installer tests, made and removed with the
// documented calls so that the same fixture works natively and under Wine.
// Each test's records carry a device name unique to the test run.
#pragma once

#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "vyr_platform.h"
#include "vzt.h"

#ifndef CONFIGFLAG_REMOVED
#define CONFIGFLAG_REMOVED 0x00000002 // the platform's regstr.h has it
#endif

// What AddRecord should create. The order of the members matters, since tests fill the first two
// by position and leave the rest to the defaults.
struct DeviceSpec {
    std::wstring friendlyName; // "" leaves the property out
    std::wstring portName;     // "" makes no "Device Parameters" key
    std::wstring service = L"Serial";
    std::wstring mfg = L"Vantrel";
    std::wstring description = L"Vantrel Serial Port Device";
    // Only pointed to, not copied, so the GUID must live until AddRecord returns.
    const GUID* classGuid = &GUID_DEVCLASS_PORTS;
    bool present = true; // false: ConfigFlags with CONFIGFLAG_REMOVED
};

// AddRecord registers a device and notes its instance ID in made_; TearDown removes the noted
// ones. Tests look devices up by that ID through Find and Listed, so other devices on the machine
// do not disturb them.
class DeviceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Runs after a failed assertion too, so a test that stops early leaves no registered
        // device behind.
        for (const std::wstring& id : made_)
            RemoveRecord(id);
    }

    // Makes a registered device record; its instance ID, or "" on failure.
    std::wstring AddRecord(const DeviceSpec& spec)
    {
        // The count of records made so far goes into the name, which tells several devices of one
        // test apart. Widening character by character below is right for ASCII only.
        std::string unique = root.Unique("VZT" + std::to_string(made_.size()));
        std::wstring name(unique.begin(), unique.end());
        HDEVINFO set = SetupDiCreateDeviceInfoList(spec.classGuid, nullptr);
        // Not a fatal assertion, because those need a function that returns nothing, and this one
        // returns the ID.
        EXPECT_NE(INVALID_HANDLE_VALUE, set);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        std::wstring id;
        if (SetupDiCreateDeviceInfoW(set, name.c_str(), spec.classGuid, spec.description.c_str(), nullptr,
                                     DICD_GENERATE_ID, &device)) {
            SetString(set, device, SPDRP_FRIENDLYNAME, spec.friendlyName);
            SetString(set, device, SPDRP_SERVICE, spec.service);
            SetString(set, device, SPDRP_MFG, spec.mfg);
            if (!spec.present) {
                DWORD flags = CONFIGFLAG_REMOVED;
                EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_CONFIGFLAGS,
                                                              reinterpret_cast<const BYTE*>(&flags), sizeof(flags)));
            }
            // Until this call the device exists only in the set. Afterwards the record stays when
            // the set is destroyed, and has to be removed explicitly.
            EXPECT_TRUE(SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr)) << GetLastError();
            // The hardware key comes after registration.
            if (!spec.portName.empty()) {
                HKEY key = SetupDiCreateDevRegKeyW(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
                EXPECT_NE(reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE), key) << GetLastError();
                if (key != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
                    EXPECT_EQ(ERROR_SUCCESS,
                              RegSetValueExW(key, L"PortName", 0, REG_SZ,
                                             reinterpret_cast<const BYTE*>(spec.portName.c_str()),
                                             static_cast<DWORD>((spec.portName.size() + 1) * sizeof(WCHAR))));
                    RegCloseKey(key);
                }
            }
            // Read even when a step above has failed a check, so that a partly made record is
            // still noted and removed.
            WCHAR text[256];
            if (SetupDiGetDeviceInstanceIdW(set, &device, text, 256, nullptr))
                id = text;
        } else {
            ADD_FAILURE() << "SetupDiCreateDeviceInfoW failed: " << GetLastError();
        }
        SetupDiDestroyDeviceInfoList(set);
        if (!id.empty())
            made_.push_back(id);
        return id;
    }

    static void RemoveRecord(const std::wstring& id)
    {
        // An empty set bound to no class, into which the device is opened by its ID. If it cannot
        // be opened, nothing is removed and no failure is reported, which makes a second removal
        // of the same ID harmless to the test.
        HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (SetupDiOpenDeviceInfoW(set, id.c_str(), nullptr, 0, &device))
            SetupDiRemoveDevice(set, &device);
        SetupDiDestroyDeviceInfoList(set);
    }

    // The member of SET with instance ID ID.
    static bool Find(HDEVINFO set, const std::wstring& id, SP_DEVINFO_DATA& device)
    {
        for (DWORD index = 0;; ++index) {
            // Reset on each turn, since the call needs the size member set. When nothing matches,
            // the caller is left with no usable entry and must go by the result.
            device = SP_DEVINFO_DATA{};
            device.cbSize = sizeof(device);
            if (!SetupDiEnumDeviceInfo(set, index, &device))
                return false;
            WCHAR text[256];
            if (SetupDiGetDeviceInstanceIdW(set, &device, text, 256, nullptr) && SameId(text, id))
                return true;
        }
    }

    // Instance IDs compare without regard to case.
    static bool SameId(const std::wstring& a, const std::wstring& b)
    {
        // Equal lengths are required first, which keeps the index below within both strings.
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i])))
                return false;
        return true;
    }

    // Is a device with instance ID ID in a set made with these arguments?
    static bool Listed(const GUID* classGuid, DWORD flags, const std::wstring& id)
    {
        // Takes a fresh set on each call, so the answer reflects the devices registered now and
        // not those in a set the test took earlier.
        HDEVINFO set = SetupDiGetClassDevsW(classGuid, nullptr, nullptr, flags);
        if (set == INVALID_HANDLE_VALUE)
            return false;
        SP_DEVINFO_DATA device{};
        bool found = Find(set, id, device);
        SetupDiDestroyDeviceInfoList(set);
        return found;
    }

    vzt::TempRoot root;

private:
    static void SetString(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property, const std::wstring& text)
    {
        // Leaves the property unset instead of storing an empty string, so that reading it fails
        // as for a device that lacks it.
        if (text.empty())
            return;
        EXPECT_TRUE(SetupDiSetDeviceRegistryPropertyW(set, &device, property,
                                                      reinterpret_cast<const BYTE*>(text.c_str()),
                                                      static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))))
            << "property " << property << ": " << GetLastError();
    }

    // Instance IDs of the records made, in order. RemoveRecord is static and does not take an ID
    // out.
    std::vector<std::wstring> made_;
};
