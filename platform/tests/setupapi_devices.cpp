// Device installer: device sets, their walk, registry properties with their
// types and sizes, the device's "PortName" and the removal of a device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_helpers.h"
#include "setupapi_fixture.h"

namespace {

// Gives only the friendly name and the port; service, manufacturer, description, class and
// presence come from the defaults in DeviceSpec.
const DeviceSpec kCard = {L"Vantrel Serial Port Device (COM8)", L"COM8"};

class DeviceSets : public DeviceTest {
protected:
    // Records the card, takes a set of every class and finds the card in it.
    void AddCardAndFind(std::wstring* id, HDEVINFO* set, SP_DEVINFO_DATA* device)
    {
        *id = AddRecord(kCard);
        // A fatal assertion leaves only this helper, not the test that called it. Callers
        // therefore wrap the call in ASSERT_NO_FATAL_FAILURE. On success the set belongs to the
        // caller, who has to destroy it; the record itself is removed by TearDown.
        ASSERT_FALSE(id->empty());
        *set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
        ASSERT_TRUE(Find(*set, *id, *device));
    }
};

TEST_F(DeviceSets, WalkEndsWithNoMoreItemsAndFindsTheRecord)
{
    std::wstring id = AddRecord(kCard);
    ASSERT_FALSE(id.empty());
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    DWORD count = 0;
    SP_DEVINFO_DATA device{};
    // The loop stops at the first failure of any kind, and count is then the number of devices
    // walked. Only the last error tells a normal end from a fault, so it is read before another
    // call can change it.
    for (;; ++count) {
        device = SP_DEVINFO_DATA{};
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set, count, &device))
            break;
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    EXPECT_GE(count, 1u);
    // Past the end stays past the end.
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, count + 5, &device));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    // The record above holds whatever the last failed call left, so Find walks the set again and
    // fills it with the card's entry.
    ASSERT_TRUE(Find(set, id, device));
    EXPECT_TRUE(IsEqualGUID(GUID_DEVCLASS_PORTS, device.ClassGuid));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(DeviceSets, CallerRecordsAndHandlesAreChecked)
{
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    SP_DEVINFO_DATA device{};
    // The structure's size member tells the call which layout the caller has. Four bytes short
    // must be refused even at index 0.
    device.cbSize = sizeof(device) - 4;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &device));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_USER_BUFFER), GetLastError());
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // A destroyed set is no set.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    // Neither a class nor all classes.
    EXPECT_EQ(INVALID_HANDLE_VALUE, SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(DeviceSets, ClassSetHoldsItsClassOnly)
{
    std::wstring id = AddRecord(kCard);
    ASSERT_FALSE(id.empty());
    // Flags of 0 leave the class GUID as the only filter, unlike the sets of all classes used
    // elsewhere, where the GUID is null.
    EXPECT_TRUE(Listed(&GUID_DEVCLASS_PORTS, 0, id));
    EXPECT_FALSE(Listed(&GUID_DEVINTERFACE_COMPORT, 0, id)); // an interface class is no setup class
}

// A property and the text it should read as. The text is wide and has no terminator counted; the
// test works out the byte and character sizes from it. A class GUID must be given in upper case,
// since the test raises what it reads before comparing.
struct PropertyCase {
    const char* label;
    DWORD property;
    std::wstring text;
};

TEST_F(DeviceSets, StringPropertiesGiveTypeSizeAndText)
{
    std::wstring id;
    HDEVINFO set = nullptr;
    SP_DEVINFO_DATA device{};
    ASSERT_NO_FATAL_FAILURE(AddCardAndFind(&id, &set, &device));
    // The friendly name comes from kCard, and service, manufacturer and description from the
    // defaults in DeviceSpec. Class, class GUID and enumerator are never set by the fixture as
    // properties; they follow from how the device was created.
    const std::vector<PropertyCase> cases = {
        {"friendly name", SPDRP_FRIENDLYNAME, L"Vantrel Serial Port Device (COM8)"},
        {"service", SPDRP_SERVICE, L"Serial"},
        {"manufacturer", SPDRP_MFG, L"Vantrel"},
        {"description", SPDRP_DEVICEDESC, L"Vantrel Serial Port Device"},
        {"class", SPDRP_CLASS, L"Ports"},
        {"class GUID", SPDRP_CLASSGUID, L"{4D36E978-E325-11CE-BFC1-08002BE10318}"},
        {"enumerator", SPDRP_ENUMERATOR_NAME, L"ROOT"},
    };
    for (const PropertyCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Wine does not give the enumerator name.
        if (c.property == SPDRP_ENUMERATOR_NAME && kt::UnderWine())
            continue;
        // Size with the terminator, in bytes: "Ports" is 5 characters, so 6 times sizeof(WCHAR).
        const DWORD bytes = static_cast<DWORD>((c.text.size() + 1) * sizeof(WCHAR));
        DWORD type = 0xFFFF, required = 0;
        // The size alone.
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, c.property, &type, nullptr, 0, &required));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        EXPECT_EQ(bytes, required);
        // One byte short: nothing but the size.
        std::vector<BYTE> buffer(bytes + 16, 0xCC);
        // Cleared before each call so that a size left by the previous one cannot satisfy the
        // check.
        required = 0;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, c.property, &type, buffer.data(), bytes - 1,
                                                       &required));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        EXPECT_EQ(bytes, required);
        // Exactly enough.
        type = 0xFFFF;
        required = 0;
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, c.property, &type, buffer.data(), bytes,
                                                      &required));
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
        EXPECT_EQ(bytes, required);
        std::wstring text(reinterpret_cast<const WCHAR*>(buffer.data()));
        // Hex digits of a GUID may come in either case, so the text read is raised to upper case
        // to match the table.
        if (c.property == SPDRP_CLASSGUID) {
            for (auto& ch : text)
                ch = static_cast<WCHAR>(std::towupper(static_cast<wint_t>(ch)));
        }
        EXPECT_EQ(c.text, text);
        EXPECT_EQ(0xCC, buffer[bytes]); // nothing written past the data
        // The narrow form counts bytes of narrow text.
        char narrow[256];
        required = 0;
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &device, c.property, &type,
                                                      reinterpret_cast<BYTE*>(narrow), sizeof(narrow), &required));
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
        // One byte per character holds because the texts in the table are plain ASCII; a case with
        // other letters could need a different count here.
        EXPECT_EQ(static_cast<DWORD>(c.text.size() + 1), required);
        EXPECT_EQ(c.text.size(), std::strlen(narrow));
    }
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceSets, PropertyTheDeviceLacksIsInvalidData)
{
    // Empty members make AddRecord skip those properties, so the device is registered without a
    // friendly name or manufacturer. The location is missing as well, because the fixture never
    // sets one.
    DeviceSpec bare = kCard;
    bare.friendlyName.clear();
    bare.mfg.clear();
    std::wstring id = AddRecord(bare);
    ASSERT_FALSE(id.empty());
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA device{};
    ASSERT_TRUE(Find(set, id, device));
    for (DWORD property : {SPDRP_FRIENDLYNAME, SPDRP_MFG, SPDRP_LOCATION_INFORMATION}) {
        SCOPED_TRACE(property);
        DWORD type = 0, required = 0;
        // Far larger than these properties need, so a failure cannot be put down to the buffer's
        // size.
        BYTE buffer[1024];
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, buffer, sizeof(buffer),
                                                       &required));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
    }
    // The properties it has still read.
    WCHAR service[64];
    // Type and required size are optional; null for both is accepted when the caller wants only
    // the data.
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_SERVICE, nullptr,
                                                  reinterpret_cast<BYTE*>(service), sizeof(service), nullptr));
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceSets, PortNameReadsFromTheHardwareKey)
{
    std::wstring withPort = AddRecord(kCard);
    DeviceSpec noPort = kCard;
    // An empty port name makes AddRecord skip the hardware key altogether, not just the value in
    // it.
    noPort.portName.clear();
    std::wstring withoutPort = AddRecord(noPort);
    ASSERT_FALSE(withPort.empty());
    ASSERT_FALSE(withoutPort.empty());
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA device{};
    ASSERT_TRUE(Find(set, withPort, device));
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // Failure is INVALID_HANDLE_VALUE and not null, so a plain null test on the key would miss it.
    ASSERT_NE(reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE), key) << GetLastError();
    WCHAR wide[512];
    DWORD type = 0, size = sizeof(wide);
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(std::wstring(L"COM8"), wide);
    EXPECT_EQ(5 * sizeof(WCHAR), size);
    char narrow[64];
    // The wide read left its own result here, 5 WCHARs, so the size is set to the narrow buffer's
    // capacity again.
    size = sizeof(narrow);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &size));
    EXPECT_STREQ("COM8", narrow);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));

    // A device without the key: no key, and the failure value.
    ASSERT_TRUE(Find(set, withoutPort, device));
    key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    EXPECT_EQ(reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE), key);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceSets, RemovedDeviceLeavesLaterSets)
{
    std::wstring id;
    HDEVINFO before = nullptr;
    SP_DEVINFO_DATA device{};
    ASSERT_NO_FATAL_FAILURE(AddCardAndFind(&id, &before, &device));
    // Removes the device through a set of its own while the earlier set is still open; that older
    // set must still be destroyed without error. The ID stays in the fixture's list, so TearDown
    // tries the removal again and passes over a device that no longer opens.
    RemoveRecord(id);
    EXPECT_FALSE(Listed(nullptr, DIGCF_ALLCLASSES, id));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(before));
}

TEST_F(DeviceSets, DeviceMadeButNeverRegisteredGoesWithItsSet)
{
    // Built by hand because AddRecord always tries to register. Nothing is noted for TearDown
    // either: destroying the set has to be enough to get rid of the device.
    std::string unique = root.Unique("VZTU");
    std::wstring name(unique.begin(), unique.end());
    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, nullptr);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    ASSERT_TRUE(SetupDiCreateDeviceInfoW(set, name.c_str(), &GUID_DEVCLASS_PORTS, L"Unregistered", nullptr,
                                         DICD_GENERATE_ID, &device));
    WCHAR id[256];
    // The instance ID exists before registration. It is taken now because the set is gone by the
    // time the last check searches for it.
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, id, 256, nullptr));
    // No keys before registration.
    EXPECT_EQ(reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE),
              SetupDiCreateDevRegKeyW(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr));
    // This error tells a device that is not yet registered from other reasons for a missing key,
    // and is why AddRecord registers first and creates the key afterwards.
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVINFO_NOT_REGISTERED), GetLastError());
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(Listed(nullptr, DIGCF_ALLCLASSES, id));
}

} // namespace
