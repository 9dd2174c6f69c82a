// Security descriptors: the string form (SDDL) made into the documented
// self-relative binary form, and what an access list means for a file here.
#include <cctype>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "internal.h"

namespace vz {
namespace {

// Binary layout constants (self-relative descriptor, ACL, ACE, SID).
constexpr WORD kSelfRelative = 0x8000;
// These bits go into the control word at offset 2 of the header. The parser sets the inherit and
// protect bits, while the present bits and kSelfRelative are added when the descriptor is written.
constexpr WORD kDaclPresent = 0x0004;
constexpr WORD kSaclPresent = 0x0010;
constexpr WORD kDaclAutoInheritReq = 0x0100;
constexpr WORD kSaclAutoInheritReq = 0x0200;
constexpr WORD kDaclAutoInherited = 0x0400;
constexpr WORD kSaclAutoInherited = 0x0800;
constexpr WORD kDaclProtected = 0x1000;
constexpr WORD kSaclProtected = 0x2000;
constexpr BYTE kAclRevision = 2;
constexpr BYTE kAccessAllowed = 0x00;
constexpr BYTE kAccessDenied = 0x01;
constexpr BYTE kSystemAudit = 0x02;
constexpr BYTE kSystemAlarm = 0x03;
constexpr BYTE kMandatoryLabel = 0x11;
// Revision byte, padding byte and control word, then four 32-bit offsets: owner at 4, group at 8,
// system list at 12, access list at 16. That makes 4 + 4 * 4 = 20 bytes.
constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kAclHeaderSize = 8;
constexpr int kMaxSubAuthorities = 15;

// The authority is held as a number below 2^48, because the binary form has six bytes for it.
// S-1-5-32-544 becomes authority 5 with subs {32, 544}; the revision is not kept since it must be
// 1.
struct Sid {
    std::uint64_t authority = 0;
    std::vector<std::uint32_t> subs;
    bool operator==(const Sid& other) const { return authority == other.authority && subs == other.subs; }
};

struct Ace {
    BYTE type;
    BYTE flags;
    std::uint32_t mask;
    Sid sid;
};

// Three states must stay apart. Not present means the text had no such section, null means
// NO_ACCESS_CONTROL and is written as a present bit with offset 0, and an empty vector without
// null is written as a real list of no entries.
struct Acl {
    bool present = false;
    bool null = false;
    std::vector<Ace> aces;
};

struct Descriptor {
    WORD control = 0;
    bool hasOwner = false;
    bool hasGroup = false;
    Sid owner;
    Sid group;
    Acl dacl;
    Acl sacl;
};

// Only the first `count` slots of `subs` belong to the SID. The tables write {0} or {32, 544}, and
// the count is what tells a real zero sub-authority from an unused slot.
struct SidAlias {
    const char* name;
    std::uint64_t authority;
    std::uint32_t subs[2];
    int count;
};

// The well-known accounts and groups, by their two-letter SDDL names.
const SidAlias kSidAliases[] = {
    {"WD", 1, {0}, 1},       {"CO", 3, {0}, 1},       {"CG", 3, {1}, 1},       {"OW", 3, {4}, 1},
    {"NU", 5, {2}, 1},       {"IU", 5, {4}, 1},       {"SU", 5, {6}, 1},       {"AN", 5, {7}, 1},
    {"ED", 5, {9}, 1},       {"PS", 5, {10}, 1},      {"AU", 5, {11}, 1},      {"RC", 5, {12}, 1},
    {"SY", 5, {18}, 1},      {"LS", 5, {19}, 1},      {"NS", 5, {20}, 1},      {"BA", 5, {32, 544}, 2},
    {"BU", 5, {32, 545}, 2}, {"BG", 5, {32, 546}, 2}, {"PU", 5, {32, 547}, 2}, {"AO", 5, {32, 548}, 2},
    {"SO", 5, {32, 549}, 2}, {"PO", 5, {32, 550}, 2}, {"BO", 5, {32, 551}, 2}, {"RE", 5, {32, 552}, 2},
    {"RU", 5, {32, 554}, 2}, {"RD", 5, {32, 555}, 2}, {"NO", 5, {32, 556}, 2}, {"AC", 15, {2, 1}, 2},
    {"LW", 16, {4096}, 1},   {"ME", 16, {8192}, 1},   {"HI", 16, {12288}, 1},  {"SI", 16, {16384}, 1},
};

struct Right {
    const char* name;
    std::uint32_t mask;
};

// Codes are looked up here only in the rights field, so WD and RC can also be account names in
// kSidAliases and FA an entry flag. Some codes share bits, such as CC and NR, which does no harm
// because masks are combined with OR.
const Right kRights[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"RC", 0x00020000},
    {"SD", 0x00010000}, {"WD", 0x00040000}, {"WO", 0x00080000}, {"RP", 0x00000010}, {"WP", 0x00000020},
    {"CC", 0x00000001}, {"DC", 0x00000002}, {"LC", 0x00000004}, {"SW", 0x00000008}, {"LO", 0x00000080},
    {"DT", 0x00000040}, {"CR", 0x00000100}, {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116},
    {"FX", 0x001200A0}, {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006}, {"KX", 0x00020019},
    {"NR", 0x00000001}, {"NW", 0x00000002}, {"NX", 0x00000004},
};

struct Flag {
    const char* name;
    BYTE value;
};

const Flag kAceFlags[] = {{"OI", 0x01}, {"CI", 0x02}, {"NP", 0x04}, {"IO", 0x08},
                          {"ID", 0x10}, {"SA", 0x40}, {"FA", 0x80}};

// Reads the string form. Errors: ERROR_INVALID_PARAMETER for text that is
// not SDDL, ERROR_NONE_MAPPED for an account name it does not know.
class Parser {
public:
    // Expects text without blanks, as nothing below skips them. The position and the failure mark
    // are never reset, so one parser serves one Parse call.
    explicit Parser(std::string text) : text_(std::move(text)) {}

    // Walks the sections in whatever order they come, each helper leaving pos_ just after what it
    // read. In "O:BAD:(A;;GA;;;WD)" the owner ends at position 4, where "D:" begins the next
    // section. Empty text succeeds and leaves the descriptor empty; after an error `out` may be
    // partly filled and should be dropped.
    DWORD Parse(Descriptor& out)
    {
        bool seen[4] = {};
        while (pos_ < text_.size()) {
            if (pos_ + 1 >= text_.size() || text_[pos_ + 1] != ':')
                return ERROR_INVALID_PARAMETER;
            char section = text_[pos_];
            pos_ += 2;
            // Each section letter maps to a slot in `seen`, so an unknown letter and a section
            // given twice are both refused.
            int index = section == 'O' ? 0 : section == 'G' ? 1 : section == 'D' ? 2 : section == 'S' ? 3 : -1;
            if (index < 0 || seen[index])
                return ERROR_INVALID_PARAMETER;
            seen[index] = true;
            DWORD error = ERROR_SUCCESS;
            switch (section) {
            case 'O':
                out.hasOwner = true;
                error = ParseSid(out.owner, false);
                break;
            case 'G':
                out.hasGroup = true;
                error = ParseSid(out.group, false);
                break;
            case 'D':
                error = ParseAcl(out.dacl, out.control, true);
                break;
            default:
                error = ParseAcl(out.sacl, out.control, false);
                break;
            }
            if (error != ERROR_SUCCESS)
                return error;
        }
        return ERROR_SUCCESS;
    }

private:
    // The colon is what marks a section, since the letter alone can occur elsewhere: D is also a
    // hex digit, for instance.
    bool AtSectionStart() const
    {
        return pos_ + 1 < text_.size() && text_[pos_ + 1] == ':' &&
               (text_[pos_] == 'O' || text_[pos_] == 'G' || text_[pos_] == 'D' || text_[pos_] == 'S');
    }

    // Accepts decimal digits or 0x with hex digits, and no sign or empty text. `value` may already
    // be changed when this returns false.
    static bool ParseUnsigned(const std::string& text, std::uint64_t& value)
    {
        if (text.empty())
            return false;
        value = 0;
        std::size_t i = 0;
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            i = 2;
        }
        for (; i < text.size(); ++i) {
            char c = text[i];
            int digit = (c >= '0' && c <= '9')   ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : 99;
            if (digit >= base)
                return false;
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
            // Limits the number to 48 bits, the width of a SID authority. Checking after each
            // digit also keeps the 64-bit value from wrapping, because it is below 2^48 before it
            // is multiplied by at most 16. Callers that need 32 bits check that themselves.
            if (value > 0xFFFFFFFFFFFFull)
                return false;
        }
        return true;
    }

    // A SID: "S-1-..." or a two-letter name. Inside an ACE it ends at ')';
    // as owner or group at the next section.
    DWORD ParseSid(Sid& sid, bool inAce)
    {
        if (text_.compare(pos_, 2, "S-") == 0) {
            std::size_t end = pos_;
            while (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '-')) {
                // An owner or group SID has no closing mark, so the next section letter directly
                // follows its last digit. In "S-1-5-18G:BA" the scan stops at G because a colon
                // comes after it; without this the G would be taken into the last number.
                if (!inAce && end > pos_ && text_[end - 1] != '-' && end + 1 < text_.size() && text_[end + 1] == ':')
                    break;
                ++end;
            }
            std::string literal = text_.substr(pos_, end - pos_);
            pos_ = end;
            return ParseSidLiteral(literal, sid);
        }
        // Anything that does not begin with "S-" must be a two-letter name, so two characters have
        // to be left.
        if (pos_ + 2 > text_.size())
            return ERROR_INVALID_PARAMETER;
        std::string name = text_.substr(pos_, 2);
        pos_ += 2;
        for (const auto& alias : kSidAliases) {
            if (name == alias.name) {
                sid.authority = alias.authority;
                sid.subs.assign(alias.subs, alias.subs + alias.count);
                return ERROR_SUCCESS;
            }
        }
        return ERROR_NONE_MAPPED;
    }

    // Splits at every dash and then checks the pieces. "S-1-5-32-544" gives S, 1, 5, 32 and 544,
    // of which the last two are sub-authorities. Two dashes in a row give an empty piece, which
    // ParseUnsigned refuses.
    static DWORD ParseSidLiteral(const std::string& literal, Sid& sid)
    {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (;;) {
            std::size_t dash = literal.find('-', start);
            parts.push_back(literal.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
            if (dash == std::string::npos)
                break;
            start = dash + 1;
        }
        // S, revision 1, authority, then 1 to 15 sub-authorities.
        std::uint64_t value = 0;
        // Three leading pieces plus 1 to 15 sub-authorities allow 4 to 18 pieces. The upper limit
        // matches the one ReadSid applies to the binary form.
        if (parts.size() < 4 || parts.size() > 3 + kMaxSubAuthorities || parts[0] != "S" || parts[1] != "1" ||
            !ParseUnsigned(parts[2], value))
            return ERROR_INVALID_PARAMETER;
        sid.authority = value;
        sid.subs.clear();
        for (std::size_t i = 3; i < parts.size(); ++i) {
            if (!ParseUnsigned(parts[i], value) || value > 0xFFFFFFFFu)
                return ERROR_INVALID_PARAMETER;
            sid.subs.push_back(static_cast<std::uint32_t>(value));
        }
        return ERROR_SUCCESS;
    }

    // Reads flags, then entries in parentheses, and must end at the end of the text or at another
    // section. "D:PAI" sets 0x1000 and 0x0400 in the control word; the same letters after "S:" set
    // 0x2000 and 0x0800. A bare "D:" is valid and gives a present list with no entries.
    DWORD ParseAcl(Acl& acl, WORD& control, bool dacl)
    {
        acl.present = true;
        // Flags up to the first ACE or the next section.
        while (pos_ < text_.size() && text_[pos_] != '(' && !AtSectionStart()) {
            if (text_.compare(pos_, 17, "NO_ACCESS_CONTROL") == 0) {
                acl.null = true;
                pos_ += 17;
            } else if (text_[pos_] == 'P') {
                control |= dacl ? kDaclProtected : kSaclProtected;
                pos_ += 1;
            } else if (text_.compare(pos_, 2, "AI") == 0) {
                control |= dacl ? kDaclAutoInherited : kSaclAutoInherited;
                pos_ += 2;
            } else if (text_.compare(pos_, 2, "AR") == 0) {
                control |= dacl ? kDaclAutoInheritReq : kSaclAutoInheritReq;
                pos_ += 2;
            } else {
                return ERROR_INVALID_PARAMETER;
            }
        }
        while (pos_ < text_.size() && text_[pos_] == '(') {
            ++pos_;
            Ace ace{};
            DWORD error = ParseAce(ace, dacl);
            if (error != ERROR_SUCCESS)
                return error;
            // ParseAce stops after the SID, so this check refuses anything left between the SID
            // and the closing parenthesis, such as a seventh field.
            if (pos_ >= text_.size() || text_[pos_] != ')')
                return ERROR_INVALID_PARAMETER;
            ++pos_;
            acl.aces.push_back(std::move(ace));
        }
        // A null list means no access control at all, so it cannot carry entries as well.
        if (acl.null && !acl.aces.empty())
            return ERROR_INVALID_PARAMETER;
        if (pos_ < text_.size() && !AtSectionStart())
            return ERROR_INVALID_PARAMETER;
        return ERROR_SUCCESS;
    }

    // Returns the text up to the next semicolon and steps over it. An empty field is legal, so the
    // empty string returned on failure says nothing by itself; failed_ does, and it stays set so
    // that ParseAce can read five fields and test once.
    std::string Field()
    {
        // Searching for the parenthesis too keeps an entry with too few fields from borrowing
        // semicolons from the entry after it.
        std::size_t end = text_.find_first_of(";)", pos_);
        if (end == std::string::npos || text_[end] != ';') {
            pos_ = text_.size();
            failed_ = true;
            return {};
        }
        std::string field = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return field;
    }

    // Starts after the opening parenthesis, which ParseAcl has consumed. "A;OICI;FA;;;BA)" gives
    // type 0, flags 0x01 | 0x02 = 0x03, mask 0x001F01FF and the SID S-1-5-32-544, with pos_ left
    // on the closing parenthesis.
    DWORD ParseAce(Ace& ace, bool dacl)
    {
        std::string type = Field();
        std::string flags = Field();
        std::string rights = Field();
        std::string objectGuid = Field();
        std::string inheritGuid = Field();
        if (failed_)
            return ERROR_INVALID_PARAMETER;
        // Object ACEs without GUIDs are plain ones, as the documentation says.
        if ((type == "OA" || type == "OD") && objectGuid.empty() && inheritGuid.empty())
            type.erase(0, 1);
        // Entries that name an object or inherited object type are not supported, so either GUID
        // makes the whole text invalid.
        if (!objectGuid.empty() || !inheritGuid.empty())
            return ERROR_INVALID_PARAMETER;
        // The type must suit the list it stands in: allow and deny only in the access list; audit,
        // alarm and label only in the system list.
        if (dacl && type == "A")
            ace.type = kAccessAllowed;
        else if (dacl && type == "D")
            ace.type = kAccessDenied;
        else if (!dacl && type == "AU")
            ace.type = kSystemAudit;
        else if (!dacl && type == "AL")
            ace.type = kSystemAlarm;
        else if (!dacl && type == "ML")
            ace.type = kMandatoryLabel;
        else
            return ERROR_INVALID_PARAMETER;

        ace.flags = 0;
        // Flags are pairs of letters without separators. An odd length leaves a single letter at
        // the end, which matches no name and is refused.
        for (std::size_t i = 0; i < flags.size(); i += 2) {
            std::string code = flags.substr(i, 2);
            bool known = false;
            for (const auto& f : kAceFlags) {
                if (code == f.name) {
                    ace.flags |= f.value;
                    known = true;
                }
            }
            if (!known)
                return ERROR_INVALID_PARAMETER;
        }

        std::uint64_t number = 0;
        // No right's name begins with a digit, so the first character decides between a number, as
        // in 0x1F01FF, and a run of names. Numbers must fit the 32-bit mask. An empty field takes
        // the other branch and gives mask 0.
        if (!rights.empty() && rights[0] >= '0' && rights[0] <= '9') {
            if (!ParseUnsigned(rights, number) || number > 0xFFFFFFFFu)
                return ERROR_INVALID_PARAMETER;
            ace.mask = static_cast<std::uint32_t>(number);
        } else {
            ace.mask = 0;
            for (std::size_t i = 0; i < rights.size(); i += 2) {
                std::string code = rights.substr(i, 2);
                bool known = false;
                for (const auto& r : kRights) {
                    if (code == r.name) {
                        ace.mask |= r.mask;
                        known = true;
                    }
                }
                if (!known)
                    return ERROR_INVALID_PARAMETER;
            }
        }
        // The SID comes last and has no semicolon after it, so it is read in place and not through
        // Field.
        return ParseSid(ace.sid, true);
    }

    std::string text_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// Revision, count and six authority bytes make 8, and each sub-authority adds 4: S-1-1-0 takes 12
// bytes, S-1-5-32-544 takes 16. PutSid writes exactly this many.
std::size_t SidSize(const Sid& sid)
{
    return 8 + 4 * sid.subs.size();
}

// Each entry has 8 bytes before its SID: type, flags, 16-bit size and 32-bit mask. A list with one
// entry for S-1-1-0 takes 8 + 8 + 12 = 28 bytes. Must agree with what PutAcl writes, as the buffer
// is allocated from it.
std::size_t AclSize(const Acl& acl)
{
    std::size_t size = kAclHeaderSize;
    for (const auto& ace : acl.aces)
        size += 8 + SidSize(ace.sid);
    return size;
}

// Writing byte by byte fixes the order as little-endian and needs no alignment of `p`.
void PutWord(BYTE* p, WORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}

void PutDword(BYTE* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}

WORD GetWord(const BYTE* p)
{
    return static_cast<WORD>(p[0] | (p[1] << 8));
}

std::uint32_t GetDword(const BYTE* p)
{
    // Each byte is widened to unsigned before the shift; a BYTE would otherwise become a signed
    // int, and shifting it by 24 could reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The caller provides SidSize(sid) bytes; the return value is the first byte after them, where the
// next part goes.
BYTE* PutSid(BYTE* p, const Sid& sid)
{
    p[0] = 1;
    p[1] = static_cast<BYTE>(sid.subs.size());
    // The identifier authority is big-endian, the rest little-endian.
    for (int i = 0; i < 6; ++i)
        p[2 + i] = static_cast<BYTE>(sid.authority >> (8 * (5 - i)));
    for (std::size_t i = 0; i < sid.subs.size(); ++i)
        PutDword(p + 8 + 4 * i, sid.subs[i]);
    return p + SidSize(sid);
}

// Needs AclSize(acl) bytes at `p` and returns the end of the list. Entries keep the order of the
// text, which matters because access checks depend on it.
BYTE* PutAcl(BYTE* p, const Acl& acl)
{
    std::size_t size = AclSize(acl);
    p[0] = kAclRevision;
    p[1] = 0;
    PutWord(p + 2, static_cast<WORD>(size));
    PutWord(p + 4, static_cast<WORD>(acl.aces.size()));
    PutWord(p + 6, 0);
    BYTE* q = p + kAclHeaderSize;
    for (const auto& ace : acl.aces) {
        q[0] = ace.type;
        q[1] = ace.flags;
        PutWord(q + 2, static_cast<WORD>(8 + SidSize(ace.sid)));
        PutDword(q + 4, ace.mask);
        q = PutSid(q + 8, ace.sid);
    }
    return q;
}

Sid MakeSid(std::uint64_t authority, std::initializer_list<std::uint32_t> subs)
{
    Sid sid;
    sid.authority = authority;
    sid.subs = subs;
    return sid;
}

// Reads one SID of a binary descriptor; false when it runs past the end.
bool ReadSid(const BYTE* p, std::size_t available, Sid& sid)
{
    // The 8 fixed bytes must be there before the count in p[1] can be used, and the count is then
    // checked against the space left before any sub-authority is read.
    if (available < 8 || p[0] != 1)
        return false;
    std::size_t count = p[1];
    if (count > kMaxSubAuthorities || available < 8 + 4 * count)
        return false;
    sid.authority = 0;
    // Reverses the big-endian order PutSid uses: bytes 0, 0, 0, 0, 0, 5 give authority 5.
    for (int i = 0; i < 6; ++i)
        sid.authority = (sid.authority << 8) | p[2 + i];
    sid.subs.clear();
    for (std::size_t i = 0; i < count; ++i)
        sid.subs.push_back(GetDword(p + 8 + 4 * i));
    return true;
}

} // namespace

// Reduces an access list to a file mode: 0666 if others may use the object, 0600 if only the owner
// may, or `defaultMode` when there is no usable list to read. CreateFileMappingW uses the result
// for a named section's file.
unsigned FileModeFromSecurity(const SECURITY_ATTRIBUTES* sa, unsigned defaultMode)
{
    if (!sa || !sa->lpSecurityDescriptor)
        return defaultMode;
    const auto* sd = static_cast<const BYTE*>(sa->lpSecurityDescriptor);
    WORD control = GetWord(sd + 2);
    // Only the self-relative form is made here; a descriptor without an
    // access list leaves the default in place, as on Windows.
    if (sd[0] != 1 || !(control & kSelfRelative) || !(control & kDaclPresent))
        return defaultMode;
    std::uint32_t daclOffset = GetDword(sd + 16);
    if (daclOffset == 0)
        return 0666; // a null list: everybody has every right
    const BYTE* acl = sd + daclOffset;
    std::size_t aclSize = GetWord(acl + 2);
    std::size_t count = GetWord(acl + 4);
    // The groups WD, AU, BU and IU of kSidAliases: everyone, authenticated users, users and
    // interactive users. Entries for other accounts do not affect the mode.
    static const Sid broad[] = {MakeSid(1, {0}), MakeSid(5, {11}), MakeSid(5, {32, 545}), MakeSid(5, {4})};
    std::size_t offset = kAclHeaderSize;
    for (std::size_t i = 0; i < count && offset + 8 <= aclSize; ++i) {
        const BYTE* ace = acl + offset;
        std::size_t aceSize = GetWord(ace + 2);
        // An entry smaller than its fixed part, or reaching beyond the list, ends the walk. The
        // function then falls through to 0600, the narrower mode.
        if (aceSize < 8 || offset + aceSize > aclSize)
            break;
        offset += aceSize;
        Sid sid;
        if (!ReadSid(ace + 8, aceSize - 8, sid))
            break;
        bool isBroad = false;
        for (const auto& b : broad)
            isBroad = isBroad || sid == b;
        // An entry with an empty mask neither grants nor denies anything, so it must not decide.
        if (!isBroad || GetDword(ace + 4) == 0)
            continue;
        // The first entry that speaks of a broad group decides, as access
        // checks go through the list in order.
        if (ace[0] == kAccessDenied)
            return 0600;
        if (ace[0] == kAccessAllowed)
            return 0666;
    }
    // No entry for a broad group decided, as with an empty list or one that names only
    // administrators, so the file stays with its owner.
    return 0600;
}

} // namespace vz

// Works in two passes over the parsed descriptor, first adding up the size and then writing the
// parts. On success the caller owns the single LocalAlloc block and frees it with LocalFree. The
// output arguments are written only on success.
extern "C" BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                            DWORD StringSDRevision,
                                                                            PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                            ULONG* SecurityDescriptorSize)
{
    if (!StringSecurityDescriptor || !SecurityDescriptor) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (StringSDRevision != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    // Blanks between the parts are allowed and mean nothing.
    std::string text;
    for (const wchar_t* p = StringSecurityDescriptor; *p; ++p) {
        // Only ASCII is let through, so the cast to char below loses nothing.
        if (*p > 0x7E) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (!std::iswspace(static_cast<wint_t>(*p)))
            text += static_cast<char>(*p);
    }
    vz::Descriptor descriptor;
    DWORD error = vz::Parser(text).Parse(descriptor);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }

    // The conditions here must match those of the writing below. "D:(A;;GA;;;WD)" needs 20 for the
    // header and 28 for the list, 48 bytes in all. A null list takes no room.
    std::size_t size = vz::kHeaderSize;
    if (descriptor.hasOwner)
        size += vz::SidSize(descriptor.owner);
    if (descriptor.hasGroup)
        size += vz::SidSize(descriptor.group);
    if (descriptor.sacl.present && !descriptor.sacl.null)
        size += vz::AclSize(descriptor.sacl);
    if (descriptor.dacl.present && !descriptor.dacl.null)
        size += vz::AclSize(descriptor.dacl);
    // LPTR gives zeroed memory, and the code relies on it: the offsets of parts that are absent or
    // null are never written and must read as 0.
    auto* buffer = static_cast<BYTE*>(LocalAlloc(LPTR, size));
    if (!buffer)
        return FALSE;

    WORD control = static_cast<WORD>(descriptor.control | vz::kSelfRelative);
    // The present bit is set for a null list too. Together with offset 0 it lets
    // FileModeFromSecurity tell a null list from a missing one.
    if (descriptor.dacl.present)
        control |= vz::kDaclPresent;
    if (descriptor.sacl.present)
        control |= vz::kSaclPresent;
    buffer[0] = 1;
    buffer[1] = 0;
    vz::PutWord(buffer + 2, control);
    // `p` moves through the space after the header as each part is added, in a fixed order
    // whatever the order in the text. For "O:BAD:(A;;GA;;;WD)" the list lies at 20 and the owner
    // at 20 + 28 = 48, ending at 64.
    BYTE* p = buffer + vz::kHeaderSize;
    auto offset = [buffer](const BYTE* at) { return static_cast<std::uint32_t>(at - buffer); };
    if (descriptor.sacl.present && !descriptor.sacl.null) {
        vz::PutDword(buffer + 12, offset(p));
        p = vz::PutAcl(p, descriptor.sacl);
    }
    if (descriptor.dacl.present && !descriptor.dacl.null) {
        vz::PutDword(buffer + 16, offset(p));
        p = vz::PutAcl(p, descriptor.dacl);
    }
    if (descriptor.hasOwner) {
        vz::PutDword(buffer + 4, offset(p));
        p = vz::PutSid(p, descriptor.owner);
    }
    if (descriptor.hasGroup) {
        vz::PutDword(buffer + 8, offset(p));
        vz::PutSid(p, descriptor.group);
    }
    *SecurityDescriptor = buffer;
    if (SecurityDescriptorSize)
        *SecurityDescriptorSize = static_cast<ULONG>(size);
    return TRUE;
}
