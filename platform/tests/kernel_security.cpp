// Security descriptor strings (SDDL) made into self-relative descriptors.
// The binary layout is the documented one, read here byte by byte.
#include <string>
#include <vector>

#include "kernel_helpers.h"

namespace {

using SecurityTest = kt::KernelTest;

// One access entry as stored: type 0 allows and 1 denies, the mask holds the rights, and the SID
// is turned into text for easy comparison.
struct AceView {
    int type;
    int flags;
    DWORD mask;
    std::string sid;
};

// Keeps three cases apart: no list present, a list present but null, which restricts nothing, and
// a list present with no entries, which grants nothing.
struct AclView {
    bool present = false;
    bool null = false;
    std::vector<AceView> aces;
};

// Owner and group stay empty when the descriptor has none.
struct DescriptorView {
    WORD control = 0;
    std::string owner;
    std::string group;
    AclView dacl;
    AclView sacl;
};

// Puts the little-endian bytes together one by one, so the address needs no alignment.
WORD Word(const BYTE* p)
{
    return static_cast<WORD>(p[0] | (p[1] << 8));
}
// Each byte is widened before the shift, because a top byte of 0x80 or more would not fit in a
// signed int.
DWORD Dword(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

// A SID holds its revision, the count of sub-authorities, a six-byte big-endian authority and then
// little-endian 4-byte values. The bytes 01 02, 00 00 00 00 00 05, 20 00 00 00, 20 02 00 00 give
// "S-1-5-32-544".
std::string SidText(const BYTE* p)
{
    unsigned long long authority = 0;
    for (int i = 0; i < 6; ++i)
        authority = (authority << 8) | p[2 + i];
    std::string text("S-");
    text += std::to_string(p[0]);
    text += '-';
    text += std::to_string(authority);
    for (int i = 0; i < p[1]; ++i) {
        text += '-';
        text += std::to_string(Dword(p + 8 + 4 * i));
    }
    return text;
}

// SD is the start of the whole descriptor, from which OFFSET counts. The offset is looked at only
// if the control bits say that the list is present; 0 then means a null list.
AclView ReadAcl(const BYTE* sd, DWORD offset, bool present)
{
    AclView view;
    view.present = present;
    if (!present)
        return view;
    if (offset == 0) {
        view.null = true;
        return view;
    }
    const BYTE* acl = sd + offset;
    EXPECT_EQ(2, acl[0]); // ACL_REVISION
    WORD size = Word(acl + 2);
    WORD count = Word(acl + 4);
    // The entries begin after the 8-byte list header.
    const BYTE* ace = acl + 8;
    for (WORD i = 0; i < count; ++i) {
        view.aces.push_back({ace[0], ace[1], Dword(ace + 4), SidText(ace + 8)});
        // Steps by the entry's own size field, since the length of a SID varies.
        ace += Word(ace + 2);
    }
    // The entries must fill the list exactly. For the first test that is 8 + 20 + 24 + 20 = 72
    // bytes.
    EXPECT_EQ(static_cast<std::ptrdiff_t>(size), ace - acl);
    return view;
}

// In a self-relative descriptor the owner, group, SACL and DACL are given as offsets from its
// first byte, stored at 4, 8, 12 and 16.
DescriptorView Read(PSECURITY_DESCRIPTOR descriptor)
{
    const auto* sd = static_cast<const BYTE*>(descriptor);
    DescriptorView view;
    EXPECT_EQ(1, sd[0]);
    view.control = Word(sd + 2);
    if (DWORD owner = Dword(sd + 4))
        view.owner = SidText(sd + owner);
    if (DWORD group = Dword(sd + 8))
        view.group = SidText(sd + group);
    // Bit 0x0010 of the control word says that a SACL is present, bit 0x0004 a DACL.
    view.sacl = ReadAcl(sd, Dword(sd + 12), view.control & 0x0010);
    view.dacl = ReadAcl(sd, Dword(sd + 16), view.control & 0x0004);
    return view;
}

const WORD kSelfRelative = 0x8000;
const WORD kDaclPresent = 0x0004;

TEST_F(SecurityTest, TheLibrarysMutexAccessList)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    // A SID takes 8 bytes plus 4 for each sub-authority, so the administrators' S-1-5-32-544 needs
    // 16 where the other two need 12.
    ULONG size = 0;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;AU)",
                                                                     SDDL_REVISION_1, &sd, &size));
    ASSERT_NE(nullptr, sd);
    // Header 20, ACL header 8, three ACEs of 8 plus their SIDs (12, 16, 12).
    EXPECT_EQ(92u, size);
    DescriptorView view = Read(sd);
    EXPECT_EQ(kSelfRelative | kDaclPresent, view.control);
    EXPECT_EQ("", view.owner);
    EXPECT_EQ("", view.group);
    EXPECT_FALSE(view.sacl.present);
    ASSERT_EQ(3u, view.dacl.aces.size());
    // The generic right GA stays as its own bit, 0x10000000; the conversion does not map it to the
    // rights of a mutex.
    const AceView expected[] = {
        {0, 0, 0x10000000, "S-1-5-18"}, {0, 0, 0x10000000, "S-1-5-32-544"}, {0, 0, 0x00100001, "S-1-5-11"}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].type, view.dacl.aces[i].type);
        EXPECT_EQ(expected[i].flags, view.dacl.aces[i].flags);
        EXPECT_EQ(expected[i].mask, view.dacl.aces[i].mask);
        EXPECT_EQ(expected[i].sid, view.dacl.aces[i].sid);
    }
    // LocalFree returns null on success.
    EXPECT_EQ(nullptr, LocalFree(sd));
}

TEST_F(SecurityTest, OwnerGroupFlagsRightsAndLiteralSids)
{
    // The string runs its parts together: O:SY is the owner, G:BA the group, and D:P starts a
    // protected list of three entries.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:SYG:BAD:P(D;OICI;GA;;;WD)(A;;FRFW;;;S-1-5-21-1-2-3-500)(A;;RCSDWDWO;;;BU)", SDDL_REVISION_1, &sd, nullptr));
    DescriptorView view = Read(sd);
    EXPECT_EQ(kSelfRelative | kDaclPresent | 0x1000, view.control); // protected
    EXPECT_EQ("S-1-5-18", view.owner);
    EXPECT_EQ("S-1-5-32-544", view.group);
    ASSERT_EQ(3u, view.dacl.aces.size());
    EXPECT_EQ(1, view.dacl.aces[0].type);
    // OI is 0x01 and CI is 0x02.
    EXPECT_EQ(0x03, view.dacl.aces[0].flags);
    // WD as the account is Everyone, while WD among the rights of the third entry means changing
    // the access list.
    EXPECT_EQ("S-1-1-0", view.dacl.aces[0].sid);
    // FR is 0x00120089 and FW is 0x00120116; joined by OR they give 0x0012019F.
    EXPECT_EQ(0x0012019Fu, view.dacl.aces[1].mask);
    EXPECT_EQ("S-1-5-21-1-2-3-500", view.dacl.aces[1].sid);
    // RC 0x20000, SD 0x10000, WD 0x40000 and WO 0x80000 together.
    EXPECT_EQ(0x000F0000u, view.dacl.aces[2].mask);
    EXPECT_EQ("S-1-5-32-545", view.dacl.aces[2].sid);
    LocalFree(sd);
}

TEST_F(SecurityTest, EmptyAndNullAccessLists)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    // No entries: nobody gets in.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", SDDL_REVISION_1, &sd, nullptr));
    DescriptorView view = Read(sd);
    // The list exists and has a count of zero, which is not the same as a null list.
    EXPECT_TRUE(view.dacl.present);
    EXPECT_FALSE(view.dacl.null);
    EXPECT_TRUE(view.dacl.aces.empty());
    LocalFree(sd);
    // No list at all: everybody gets in.
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:NO_ACCESS_CONTROL", SDDL_REVISION_1, &sd, nullptr));
    view = Read(sd);
    EXPECT_TRUE(view.dacl.present);
    // Wine 8 makes an empty list of it, which lets nobody in.
    if (!kt::UnderWine()) {
        EXPECT_TRUE(view.dacl.null);
    }
    LocalFree(sd);
}

TEST_F(SecurityTest, BadStringsAreRefused)
{
    // In order: no SDDL at all, a missing parenthesis, an unknown entry type, unknown rights,
    // unknown flags, an incomplete SID, an unknown part letter and too many fields.
    const wchar_t* cases[] = {
        L"garbage",          L"D:(A;;GA;;;SY",   L"D:(Q;;GA;;;SY)", L"D:(A;;ZZ;;;SY)",
        L"D:(A;XX;GA;;;SY)", L"D:(A;;GA;;;S-1)", L"X:(A;;GA;;;SY)", L"D:(A;;GA;;;SY;;;;)",
    };
    for (const wchar_t* text : cases) {
        SCOPED_TRACE(testing::Message() << std::string(text, text + wcslen(text)));
        PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
        SetLastError(0);
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &sd, nullptr));
        // Saved at once, before any other call can change it. Under Wine only the refusal itself
        // is checked.
        DWORD error = GetLastError();
        // Wine 8 gives codes of its own for some (1705 for an unknown type).
        if (kt::UnderWine())
            continue;
        EXPECT_TRUE(error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_ACL || error == ERROR_INVALID_SID ||
                    error == ERROR_INVALID_SECURITY_DESCR || error == ERROR_NONE_MAPPED)
            << error;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    SetLastError(0);
    // The string is a valid one, so the error can only come from the revision, 2 instead of
    // SDDL_REVISION_1.
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;SY)", 2, &sd, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNKNOWN_REVISION), GetLastError());
    SetLastError(0);
    // Here the revision is right and the text is null, which counts as a bad parameter.
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(nullptr, SDDL_REVISION_1, &sd, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

} // namespace
