// Security identifiers, tokens and the impersonation of a pipe's client.
//
// Users come from a pipe socket's peer credentials. User 0 and this
// process's own user act as the local system account and belong to the
// administrators; any other user is S-1-22-1-<uid> ("Unix User\<name>").
// Everybody a token describes is an authenticated user, one of the users and
// one of everyone; its primary group is S-1-22-2-<gid>.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pipes.h"

namespace vz::pipe {
namespace {

using SidBytes = std::vector<BYTE>;

constexpr std::uint64_t kWorldAuthority = 1;
constexpr std::uint64_t kNtAuthority = 5;
constexpr std::uint64_t kUnixAuthority = 22;

// Lays out a binary SID: revision, sub-authority count, six authority bytes with the highest
// first, then each sub-authority as four bytes in host order. Authority 5 with {32, 544} takes 8 +
// 4 * 2 = 16 bytes.
SidBytes MakeSid(std::uint64_t authority, std::initializer_list<DWORD> subs)
{
    SidBytes sid(8 + 4 * subs.size());
    sid[0] = SID_REVISION;
    sid[1] = static_cast<BYTE>(subs.size());
    // The shift runs from 40 down to 0, so a small authority such as 22 ends up in sid[7] with
    // zeros before it.
    for (int i = 0; i < 6; ++i)
        sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    std::size_t at = 8;
    for (DWORD sub : subs) {
        std::memcpy(&sid[at], &sub, 4);
        at += 4;
    }
    return sid;
}

// Reads just the first two bytes. The caller must pass memory as long as the count in the second
// byte claims, because SidLength and SubOf go by that count.
bool ValidSid(const void* sid)
{
    if (!sid)
        return false;
    const auto* bytes = static_cast<const BYTE*>(sid);
    return bytes[0] == SID_REVISION && bytes[1] <= SID_MAX_SUB_AUTHORITIES;
}

// Takes the count on trust, so ValidSid has to come first; with its limit of 15 sub-authorities
// the result is at most 68.
std::size_t SidLength(const void* sid)
{
    return 8 + 4 * static_cast<const BYTE*>(sid)[1];
}

// The reverse of MakeSid's loop: sid[2] is shifted up five times and becomes the highest byte.
std::uint64_t AuthorityOf(const BYTE* sid)
{
    std::uint64_t value = 0;
    for (int i = 0; i < 6; ++i)
        value = (value << 8) | sid[2 + i];
    return value;
}

// INDEX must be below the count in sid[1]; it is not checked here. The copy avoids a DWORD read
// through a byte pointer.
DWORD SubOf(const BYTE* sid, int index)
{
    DWORD value;
    std::memcpy(&value, sid + 8 + 4 * index, 4);
    return value;
}

// The effective user is asked for on each call, so the answer follows a process that changes its
// user while running.
bool Privileged(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

// User 1000, when not the process's own, becomes S-1-22-1-1000. Token queries and membership
// checks both build the SID here, so they agree.
SidBytes UserSid(const Identity& who)
{
    return Privileged(who.uid) ? MakeSid(kNtAuthority, {SECURITY_LOCAL_SYSTEM_RID})
                               : MakeSid(kUnixAuthority, {1, static_cast<DWORD>(who.uid)});
}

// User 1000 with group 1000, unprivileged, gets S-1-1-0, S-1-5-11, S-1-5-32-545 and S-1-22-2-1000.
// Just the one gid in WHO counts; supplementary groups are not looked up.
std::vector<SidBytes> GroupSids(const Identity& who)
{
    std::vector<SidBytes> groups = {
        MakeSid(kWorldAuthority, {SECURITY_WORLD_RID}),
        MakeSid(kNtAuthority, {SECURITY_AUTHENTICATED_USER_RID}),
        MakeSid(kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}),
        MakeSid(kUnixAuthority, {2, static_cast<DWORD>(who.gid)}),
    };
    if (Privileged(who.uid))
        groups.push_back(MakeSid(kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
    return groups;
}

// Whom this thread acts as; empty means the process itself. Impersonate fills it and RevertToSelf
// empties it, without touching other threads or the process's real credentials.
thread_local std::optional<Identity> t_impersonating;

// A thread's token: whom the thread acted as when it was opened.
class IdentityToken : public KObject {
public:
    // Keeps a copy, so the token goes on describing the same user after the thread reverts or
    // impersonates someone else.
    explicit IdentityToken(const Identity& who) : who_(who) {}
    const char* TypeName() const override { return "Token"; }
    const Identity& Who() const { return who_; }

private:
    Identity who_;
};

// Whom TOKEN describes: a thread's token, or (any other token) the process.
bool TokenIdentity(HANDLE token, Identity* who, bool* impersonation)
{
    // The shared reference keeps the object alive until its identity is copied out, even if
    // another thread closes the handle meanwhile.
    auto object = LookupHandle(token);
    if (!object)
        return false;
    // Must come before the type name test: an IdentityToken also calls itself "Token" and would
    // otherwise be taken for the process's token.
    if (auto* thread = dynamic_cast<IdentityToken*>(object.get())) {
        *who = thread->Who();
        *impersonation = true;
        return true;
    }
    // Token classes defined elsewhere are recognised by their type name alone, and all stand for
    // the process.
    if (std::strcmp(object->TypeName(), "Token") != 0)
        return false;
    *who = SelfIdentity();
    *impersonation = false;
    return true;
}

// What a SID is called, held as narrow text; CopyOut turns it into the caller's character type.
struct Account {
    std::string name;
    std::string domain;
    SID_NAME_USE use;
};

// Tries the fixed well-known SIDs first, then asks the system's user or group database. Returns
// false, with ACCOUNT untouched, when the SID has no name.
bool NameOf(const BYTE* sid, Account* account)
{
    std::uint64_t authority = AuthorityOf(sid);
    int count = sid[1];
    // The counts must match before any sub-authority is read, which keeps SubOf within the SID and
    // stops a prefix from matching: S-1-5-32 alone is not S-1-5-32-544.
    auto is = [&](std::uint64_t a, std::initializer_list<DWORD> subs) {
        if (a != authority || static_cast<int>(subs.size()) != count)
            return false;
        int i = 0;
        for (DWORD sub : subs) {
            if (SubOf(sid, i++) != sub)
                return false;
        }
        return true;
    };
    if (is(kWorldAuthority, {SECURITY_WORLD_RID}))
        *account = {"Everyone", "", SidTypeWellKnownGroup};
    else if (is(kNtAuthority, {SECURITY_LOCAL_SYSTEM_RID}))
        *account = {"SYSTEM", "NT AUTHORITY", SidTypeWellKnownGroup};
    else if (is(kNtAuthority, {SECURITY_AUTHENTICATED_USER_RID}))
        *account = {"Authenticated Users", "NT AUTHORITY", SidTypeWellKnownGroup};
    else if (is(kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}))
        *account = {"Administrators", "BUILTIN", SidTypeAlias};
    else if (is(kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}))
        *account = {"Users", "BUILTIN", SidTypeAlias};
    else if (authority == kUnixAuthority && count == 2 && SubOf(sid, 0) == 1) {
        // An unknown uid makes getpwuid_r return 0 with FOUND null, hence both tests. The strings
        // in pw point into BUFFER, so they are copied to ACCOUNT while it is still in scope.
        passwd pw{}, *found = nullptr;
        std::vector<char> buffer(16384);
        if (getpwuid_r(SubOf(sid, 1), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
            return false;
        *account = {found->pw_name, "Unix User", SidTypeUser};
    } else if (authority == kUnixAuthority && count == 2 && SubOf(sid, 0) == 2) {
        // Same pattern as for users: FOUND tells a missing group from a found one, and the name
        // lives in BUFFER until copied.
        group gr{}, *found = nullptr;
        std::vector<char> buffer(16384);
        if (getgrgid_r(SubOf(sid, 1), &gr, buffer.data(), buffer.size(), &found) != 0 || !found)
            return false;
        *account = {found->gr_name, "Unix Group", SidTypeGroup};
    } else {
        return false;
    }
    return true;
}

// Expects a SID that passed ValidSid, which is why the revision can be written as a fixed 1.
std::string SidText(const BYTE* sid)
{
    std::uint64_t authority = AuthorityOf(sid);
    std::string text = "S-1-";
    // An authority that does not fit 32 bits is written as twelve hex digits, a smaller one in
    // decimal: 5 gives "5", while 2^32 gives "0x000100000000".
    if (authority >> 32) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
        text += hex;
    } else {
        text += std::to_string(authority);
    }
    for (int i = 0; i < sid[1]; ++i)
        text += "-" + std::to_string(SubOf(sid, i));
    return text;
}

// The shared body of the W and A conversions. The string comes from LocalAlloc and belongs to the
// caller, who releases it with LocalFree.
template <class Char> BOOL StringSid(PSID sid, Char** out)
{
    if (!ValidSid(sid))
        return Fail(ERROR_INVALID_SID, FALSE);
    if (!out)
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::string text = SidText(static_cast<const BYTE*>(sid));
    // LPTR zeroes the memory, so the extra unit is already the terminator and the loop below
    // copies just the text.
    auto* buffer = static_cast<Char*>(LocalAlloc(LPTR, (text.size() + 1) * sizeof(Char)));
    if (!buffer)
        return Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    // SID text is plain ASCII, so widening each character by a cast is a full conversion.
    for (std::size_t i = 0; i < text.size(); ++i)
        buffer[i] = static_cast<Char>(text[i]);
    *out = buffer;
    return TRUE;
}

// Copies the text with its terminator but returns the length without it. There is no bound here:
// LookupSid has compared the room with Units beforehand.
template <class Char> std::size_t CopyOut(const std::string& text, Char* out)
{
    if constexpr (sizeof(Char) == 1) {
        std::memcpy(out, text.c_str(), text.size() + 1);
        return text.size();
    } else {
        std::wstring wide = Widen(text.c_str());
        std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
        return wide.size();
    }
}

// Must count as CopyOut does. In wide form a two-byte UTF-8 letter is one unit, so the byte length
// would not do for both.
template <class Char> std::size_t Units(const std::string& text)
{
    if constexpr (sizeof(Char) == 1)
        return text.size();
    else
        return Widen(text.c_str()).size();
}

// Sizes mean two things, as in the Windows call: on a short buffer they come back with the
// terminator counted, on success without it. For "SYSTEM" that is 7, then 6.
template <class Char>
BOOL LookupSid(PSID sid, Char* name, LPDWORD cchName, Char* domain, LPDWORD cchDomain, PSID_NAME_USE use)
{
    if (!ValidSid(sid))
        return Fail(ERROR_INVALID_SID, FALSE);
    // Both sizes are read and written even for a pure size query, so neither may be null; the
    // buffers and USE may be.
    if (!cchName || !cchDomain)
        return Fail(ERROR_NOACCESS, FALSE);
    Account account;
    if (!NameOf(static_cast<const BYTE*>(sid), &account))
        return Fail(ERROR_NONE_MAPPED, FALSE);
    std::size_t nameUnits = Units<Char>(account.name);
    std::size_t domainUnits = Units<Char>(account.domain);
    // The comparison includes equality because the terminator needs a unit too: six units are too
    // few for "SYSTEM". If either buffer falls short, both sizes are reported and nothing is
    // copied, so one retry is enough. An empty domain still needs one unit.
    if (!name || *cchName <= nameUnits || !domain || *cchDomain <= domainUnits) {
        *cchName = static_cast<DWORD>(nameUnits + 1);
        *cchDomain = static_cast<DWORD>(domainUnits + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    *cchName = static_cast<DWORD>(CopyOut(account.name, name));
    *cchDomain = static_cast<DWORD>(CopyOut(account.domain, domain));
    if (use)
        *use = account.use;
    return TRUE;
}

} // namespace

// Built from the effective ids at each call, the same user id that Privileged compares with, so
// this identity is a privileged one.
Identity SelfIdentity()
{
    return Identity{geteuid(), getegid(), getpid()};
}

// Replaces any earlier identity instead of stacking it, so a single RevertToSelf leads back to the
// process.
void Impersonate(const Identity& who)
{
    t_impersonating = who;
}

} // namespace vz::pipe

extern "C" {

// All eight values arrive in every call, but just the first nSubAuthorityCount are stored. The
// result comes from calloc and must be released with FreeSid.
BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                     DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid)
{
    if (!pIdentifierAuthority || !pSid || nSubAuthorityCount > 8)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    const DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                           nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    auto* sid = static_cast<BYTE*>(std::calloc(1, 8 + 4 * nSubAuthorityCount));
    if (!sid)
        return vz::Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    sid[0] = SID_REVISION;
    sid[1] = nSubAuthorityCount;
    // The authority is already an array with its highest byte first, the order the SID uses, so it
    // is copied as it stands.
    std::memcpy(sid + 2, pIdentifierAuthority->Value, 6);
    std::memcpy(sid + 8, subs, 4u * nSubAuthorityCount);
    *pSid = sid;
    return TRUE;
}

// Pairs with the calloc in AllocateAndInitializeSid; null does nothing. SIDs that
// GetTokenInformation returns lie inside the caller's own buffer and must not come here.
PVOID WINAPI FreeSid(PSID pSid)
{
    std::free(pSid);
    return nullptr;
}

// Builds the SID in a vector first, so that its length is known before the caller's buffer is
// judged. The domain argument is ignored, and an unlisted type fails before the size pointer is
// looked at.
BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID, PSID pSid, DWORD* cbSid)
{
    using vz::pipe::MakeSid;
    vz::pipe::SidBytes sid;
    switch (WellKnownSidType) {
    case WinNullSid:
        sid = MakeSid(0, {0});
        break;
    case WinWorldSid:
        sid = MakeSid(1, {SECURITY_WORLD_RID});
        break;
    case WinAuthenticatedUserSid:
        sid = MakeSid(5, {SECURITY_AUTHENTICATED_USER_RID});
        break;
    case WinLocalSystemSid:
        sid = MakeSid(5, {SECURITY_LOCAL_SYSTEM_RID});
        break;
    // The bare domain, S-1-5-32, has one sub-authority and no entry in NameOf, so looking up its
    // account ends in ERROR_NONE_MAPPED.
    case WinBuiltinDomainSid:
        sid = MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID});
        break;
    case WinBuiltinAdministratorsSid:
        sid = MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
        break;
    case WinBuiltinUsersSid:
        sid = MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS});
        break;
    default:
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (!cbSid)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    // A null buffer serves as a size query: WinWorldSid reports 12 bytes, WinBuiltinUsersSid 16.
    if (!pSid || *cbSid < sid.size()) {
        *cbSid = static_cast<DWORD>(sid.size());
        return vz::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    std::memcpy(pSid, sid.data(), sid.size());
    *cbSid = static_cast<DWORD>(sid.size());
    return TRUE;
}

BOOL WINAPI IsValidSid(PSID pSid)
{
    return vz::pipe::ValidSid(pSid) ? TRUE : FALSE;
}

// An invalid or null SID gives 0, and the last error is left alone.
DWORD WINAPI GetLengthSid(PSID pSid)
{
    return vz::pipe::ValidSid(pSid) ? static_cast<DWORD>(vz::pipe::SidLength(pSid)) : 0;
}

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2)
{
    if (!vz::pipe::ValidSid(pSid1) || !vz::pipe::ValidSid(pSid2))
        return vz::Fail(ERROR_INVALID_SID, FALSE);
    // FALSE can mean either "different" or "invalid". Clearing the last error here lets the caller
    // tell the two apart.
    SetLastError(ERROR_SUCCESS);
    std::size_t n = vz::pipe::SidLength(pSid1);
    // Lengths are compared first, so memcmp runs just when both SIDs have the N bytes it reads.
    return n == vz::pipe::SidLength(pSid2) && std::memcmp(pSid1, pSid2, n) == 0;
}

// The type of the out pointer picks the template: wide characters here, narrow ones in the A
// function.
BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid)
{
    return vz::pipe::StringSid(Sid, StringSid);
}

BOOL WINAPI ConvertSidToStringSidA(PSID Sid, LPSTR* StringSid)
{
    return vz::pipe::StringSid(Sid, StringSid);
}

// The system name is ignored, so names are resolved on this machine.
BOOL WINAPI LookupAccountSidW(LPCWSTR, PSID Sid, LPWSTR Name, LPDWORD cchName, LPWSTR ReferencedDomainName,
                              LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse)
{
    DWORD fault = ERROR_SUCCESS;
    // The hook is asked before any argument is checked, so an armed fault wins even over an
    // invalid SID.
    if (vz::FaultHit(VZ_FAULT_LOOKUP_ACCOUNT, &fault))
        return vz::Fail(fault, FALSE);
    return vz::pipe::LookupSid(Sid, Name, cchName, ReferencedDomainName, cchReferencedDomainName, peUse);
}

BOOL WINAPI LookupAccountSidA(LPCSTR, PSID Sid, LPSTR Name, LPDWORD cchName, LPSTR ReferencedDomainName,
                              LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse)
{
    DWORD fault = ERROR_SUCCESS;
    if (vz::FaultHit(VZ_FAULT_LOOKUP_ACCOUNT, &fault))
        return vz::Fail(fault, FALSE);
    return vz::pipe::LookupSid(Sid, Name, cchName, ReferencedDomainName, cchReferencedDomainName, peUse);
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision)
{
    if (!pSecurityDescriptor)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION)
        return vz::Fail(ERROR_UNKNOWN_REVISION, FALSE);
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    *sd = SECURITY_DESCRIPTOR{};
    // The assignment above clears the control bits and pointers. The revision then marks the
    // descriptor as initialised, which SetSecurityDescriptorDacl insists on.
    sd->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted)
{
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION)
        return vz::Fail(ERROR_UNKNOWN_REVISION, FALSE);
    // A self-relative descriptor holds offsets in place of pointers, so a DACL pointer cannot be
    // stored in it.
    if (sd->Control & SE_SELF_RELATIVE)
        return vz::Fail(ERROR_INVALID_SECURITY_DESCR, FALSE);
    // Drops what an earlier call set, so that passing bDaclPresent as FALSE really removes the
    // list.
    sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    sd->Dacl = nullptr;
    if (bDaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        if (bDaclDefaulted)
            sd->Control |= SE_DACL_DEFAULTED;
        // The pointer is stored, not the list, so the ACL must outlive the descriptor. Null is
        // allowed and, with the present bit set, means a null DACL rather than no DACL
        // information.
        sd->Dacl = pDacl;
    }
    return TRUE;
}

BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision)
{
    // AclSize is a 16-bit field, hence the upper limit on the length.
    if (!pAcl || (dwAclRevision != ACL_REVISION && dwAclRevision != 4) || nAclLength > 0xFFFF)
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (nAclLength < sizeof(ACL))
        return vz::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    *pAcl = ACL{};
    pAcl->AclRevision = static_cast<BYTE>(dwAclRevision);
    // Rounds down to a multiple of four: a 30-byte buffer counts as 28, so entries never reach
    // into the odd tail.
    pAcl->AclSize = static_cast<WORD>(nAclLength & ~3u);
    return TRUE;
}

BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid)
{
    if (!pAcl || pAcl->AclRevision < ACL_REVISION || dwAceRevision > pAcl->AclRevision)
        return vz::Fail(ERROR_INVALID_ACL, FALSE);
    if (!vz::pipe::ValidSid(pSid))
        return vz::Fail(ERROR_INVALID_SID, FALSE);
    auto* bytes = reinterpret_cast<BYTE*>(pAcl);
    // The ACL does not record where its entries end, so the end is found by walking them: each
    // entry keeps its own size in the two bytes at offset 2.
    std::size_t end = sizeof(ACL);
    for (WORD i = 0; i < pAcl->AceCount; ++i) {
        WORD size;
        std::memcpy(&size, bytes + end + 2, 2);
        end += size;
    }
    std::size_t sidLength = vz::pipe::SidLength(pSid);
    // Four bytes of entry header and four of access mask precede the SID. An entry for Everyone is
    // 8 + 12 = 20 bytes, so with the 8-byte ACL header a list of one needs 28.
    std::size_t aceSize = 8 + sidLength;
    // Checked before anything is written, so an entry that does not fit leaves the list as it was.
    if (end + aceSize > pAcl->AclSize)
        return vz::Fail(ERROR_ALLOTTED_SPACE_EXCEEDED, FALSE);
    BYTE* ace = bytes + end;
    ace[0] = ACCESS_ALLOWED_ACE_TYPE;
    ace[1] = 0;
    WORD size = static_cast<WORD>(aceSize);
    std::memcpy(ace + 2, &size, 2);
    std::memcpy(ace + 4, &AccessMask, 4);
    std::memcpy(ace + 8, pSid, sidLength);
    // Counted last, once the entry is complete, since the walk above relies on each counted entry
    // having its size.
    ++pAcl->AceCount;
    return TRUE;
}

BOOL WINAPI ImpersonateNamedPipeClient(HANDLE hNamedPipe)
{
    vz::pipe::Identity who;
    DWORD error = ERROR_SUCCESS;
    // On failure the thread keeps whatever identity it had before the call.
    if (!vz::pipe::ClientOf(hNamedPipe, &who, &error))
        return vz::Fail(error, FALSE);
    vz::pipe::Impersonate(who);
    return TRUE;
}

BOOL WINAPI RevertToSelf(void)
{
    DWORD fault = ERROR_SUCCESS;
    // An armed fault returns before the reset, so the thread goes on impersonating, as after a
    // real failure.
    if (vz::FaultHit(VZ_FAULT_REVERT_TO_SELF, &fault))
        return vz::Fail(fault, FALSE);
    // Resetting an empty identity is harmless, so the call also succeeds on a thread that was not
    // impersonating.
    vz::pipe::t_impersonating.reset();
    return TRUE;
}

BOOL WINAPI OpenThreadToken(HANDLE ThreadHandle, DWORD, BOOL, PHANDLE TokenHandle)
{
    if (!TokenHandle)
        return vz::Fail(ERROR_NOACCESS, FALSE);
    // The calling thread's only: other threads' impersonation is theirs.
    if (ThreadHandle != GetCurrentThread())
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    // A thread acting as the process has no token of its own, so this is the normal answer outside
    // impersonation.
    if (!vz::pipe::t_impersonating)
        return vz::Fail(ERROR_NO_TOKEN, FALSE);
    // The token takes a copy of the current identity. The handle owns the object, and the caller
    // closes it with CloseHandle.
    HANDLE handle = vz::InsertHandle(std::make_shared<vz::pipe::IdentityToken>(*vz::pipe::t_impersonating));
    if (!handle)
        return vz::Fail(ERROR_NOT_ENOUGH_MEMORY, FALSE);
    *TokenHandle = handle;
    return TRUE;
}

// Fills one buffer with the fixed structure first and the SIDs packed behind it. The entries point
// into that same buffer, so a plain copy of it elsewhere would still refer to the original.
BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength)
{
    vz::pipe::Identity who;
    bool impersonation = false;
    if (!vz::pipe::TokenIdentity(TokenHandle, &who, &impersonation))
        return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
    if (!ReturnLength)
        return vz::Fail(ERROR_NOACCESS, FALSE);
    std::vector<vz::pipe::SidBytes> sids;
    std::size_t head = 0;
    if (TokenInformationClass == TokenUser) {
        sids.push_back(vz::pipe::UserSid(who));
        head = sizeof(TOKEN_USER);
    } else if (TokenInformationClass == TokenGroups) {
        sids = vz::pipe::GroupSids(who);
        // TOKEN_GROUPS declares its array with a nominal length, so the head is counted from the
        // array's offset. On a 64-bit build four groups take 8 + 4 * 16 = 72 bytes, and their SIDs
        // 12 + 12 + 16 + 16 = 56, for 128 in all.
        head = offsetof(TOKEN_GROUPS, Groups) + sids.size() * sizeof(SID_AND_ATTRIBUTES);
    } else {
        return vz::Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::size_t need = head;
    for (const auto& sid : sids)
        need += sid.size();
    *ReturnLength = static_cast<DWORD>(need);
    // The needed size has been stored by now, so a first call without a buffer learns how much to
    // allocate.
    if (!TokenInformation || TokenInformationLength < need)
        return vz::Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    auto* base = static_cast<BYTE*>(TokenInformation);
    // SID lengths are multiples of four, so packing them end to end keeps each one aligned for its
    // DWORDs in an aligned buffer.
    BYTE* at = base + head;
    SID_AND_ATTRIBUTES* entries = nullptr;
    if (TokenInformationClass == TokenUser) {
        entries = &static_cast<TOKEN_USER*>(TokenInformation)->User;
    } else {
        auto* groups = static_cast<TOKEN_GROUPS*>(TokenInformation);
        groups->GroupCount = static_cast<DWORD>(sids.size());
        entries = groups->Groups;
    }
    for (std::size_t i = 0; i < sids.size(); ++i) {
        std::memcpy(at, sids[i].data(), sids[i].size());
        entries[i].Sid = at;
        // The user entry carries no attributes; each group is marked as enabled.
        entries[i].Attributes = TokenInformationClass == TokenUser
                                    ? 0
                                    : SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
        at += sids[i].size();
    }
    return TRUE;
}

BOOL WINAPI CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember)
{
    if (!IsMember)
        return vz::Fail(ERROR_NOACCESS, FALSE);
    if (!vz::pipe::ValidSid(SidToCheck))
        return vz::Fail(ERROR_INVALID_SID, FALSE);
    // Without a token the check uses the thread's impersonated identity, or else the process's; a
    // token given below replaces either.
    vz::pipe::Identity who = vz::pipe::t_impersonating ? *vz::pipe::t_impersonating : vz::pipe::SelfIdentity();
    if (TokenHandle) {
        bool impersonation = false;
        if (!vz::pipe::TokenIdentity(TokenHandle, &who, &impersonation))
            return vz::Fail(ERROR_INVALID_HANDLE, FALSE);
        // As on Windows, only an impersonation token is checked directly.
        if (!impersonation)
            return vz::Fail(ERROR_NO_IMPERSONATION_TOKEN, FALSE);
    }
    // Copied into a vector so that comparing it with the built SIDs covers both length and bytes.
    vz::pipe::SidBytes wanted(static_cast<BYTE*>(SidToCheck),
                              static_cast<BYTE*>(SidToCheck) + vz::pipe::SidLength(SidToCheck));
    // The user's own SID counts as a match too, not just the groups.
    bool member = vz::pipe::UserSid(who) == wanted;
    for (const auto& group : vz::pipe::GroupSids(who))
        member = member || group == wanted;
    *IsMember = member ? TRUE : FALSE;
    return TRUE;
}

} // extern "C"
