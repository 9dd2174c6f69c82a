// Shared memory: file mappings backed by the page file (on Windows) are
// files of the machine root here, shared by name between processes, and
// views are mappings of them. A section lives while a handle or a view has it.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "internal.h"
#include "locks.h"
#include "vz/module.h"

namespace vz {
namespace {

class Section : public KObject, public NamedHandles {
public:
    Section() = default;
    explicit Section(std::string name) : name_(std::move(name)) {}
    ~Section() override
    {
        if (!name_.empty()) {
            auto lock = LockNamespace();
            RemoveNamedLocked(name_, this);
        }
        if (anonymousFd_ >= 0)
            close(anonymousFd_);
    }
    const char* TypeName() const override { return "Section"; }
    void OnHandleClosed() override { HandleClosed(); }
    // The block of VzMapSharedBlock holds the section as a handle would.
    void BlockReleased() { HandleClosed(); }

    DWORD CreateAnonymous(std::size_t size, bool writable)
    {
        anonymousFd_ = memfd_create("vz-section", MFD_CLOEXEC);
        if (anonymousFd_ < 0)
            return ErrorFromErrno(errno);
        if (ftruncate(anonymousFd_, static_cast<off_t>(size)) != 0)
            return ERROR_NOT_ENOUGH_MEMORY;
        size_ = size;
        writable_ = writable;
        return ERROR_SUCCESS;
    }

    // Opens the section of this name, or with CREATE makes a zero-filled one
    // of SIZE bytes when none is alive.
    DWORD OpenNamed(bool create, std::size_t size, unsigned mode, bool writable)
    {
        DWORD result = file_.Open("shm", name_, create, size, mode, nullptr, nullptr);
        if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS)
            return result;
        if (writable && !file_.Writable())
            return ERROR_ACCESS_DENIED;
        size_ = file_.Size();
        writable_ = writable;
        return result;
    }

    int Fd() const { return anonymousFd_ >= 0 ? anonymousFd_ : file_.Fd(); }
    std::size_t Size() const { return size_; }
    bool Writable() const { return writable_; }
    const std::string& Name() const { return name_; }

private:
    // Views keep their memory; the name and the file go.
    void LastHandleClosedLocked() override
    {
        if (!name_.empty()) {
            RemoveNamedLocked(name_, this);
            file_.Close();
        }
    }

    std::string name_;
    SharedFile file_;
    int anonymousFd_ = -1;
    std::size_t size_ = 0;
    bool writable_ = false;
};

struct View {
    std::shared_ptr<Section> section;
    std::size_t length;
};

struct Views {
    Mutex viewsLock;
    std::map<std::uintptr_t, View> byBase VZ_GUARDED_BY(viewsLock);
    // Blocks of VzMapSharedBlock: mapped for good, held until released.
    std::map<const void*, std::shared_ptr<Section>> blocks VZ_GUARDED_BY(viewsLock);
};

Views& TheViews()
{
    static auto* views = new Views;
    return *views;
}

constexpr std::uint64_t kAllocationGranularity = 65536;
constexpr DWORD kFileMapCopy = 0x0001;

// The two halves of finding or making the named section NAME (SIZE bytes
// when made): one of this process serves a writer only when it is writable;
// else the one other processes share.
struct SectionRequest {
    bool create;
    std::size_t size;
    unsigned mode;
    bool writable;

    DWORD Accept(const Section& section) const
    {
        return writable && !section.Writable() ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    }
    std::shared_ptr<Section> Make(const std::string& name, DWORD& result) const
    {
        auto section = std::make_shared<Section>(name);
        result = section->OpenNamed(create, size, mode, writable);
        if (result != ERROR_SUCCESS && result != ERROR_ALREADY_EXISTS)
            return nullptr;
        return section;
    }
};

HANDLE NamedSectionHandle(LPCWSTR name, const SectionRequest& request)
{
    return NamedObjectHandle<Section>(
        name, request.create, [&](const std::string& key, DWORD& result) { return request.Make(key, result); },
        [&](const KObject& object) { return request.Accept(static_cast<const Section&>(object)); });
}

} // namespace
} // namespace vz

extern "C" {

HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes, DWORD flProtect,
                                 DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCWSTR lpName)
{
    if (hFile != INVALID_HANDLE_VALUE) {
        // Mappings of files are not needed by the system.
        return vz::Fail(vz::LookupHandle(hFile) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE, nullptr);
    }
    DWORD page = flProtect & 0xFF;
    if (page != PAGE_READONLY && page != PAGE_READWRITE)
        return vz::Fail(ERROR_INVALID_PARAMETER, nullptr);
    bool writable = page == PAGE_READWRITE;
    std::uint64_t size = (static_cast<std::uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
    // Memory of the page file has no size of its own to take.
    if (size == 0)
        return vz::Fail(ERROR_INVALID_PARAMETER, nullptr);

    if (!lpName || !*lpName) {
        auto section = std::make_shared<vz::Section>();
        DWORD result = section->CreateAnonymous(size, writable);
        if (result != ERROR_SUCCESS)
            return vz::Fail(result, nullptr);
        SetLastError(ERROR_SUCCESS);
        return vz::NewHandle(std::move(section));
    }
    return vz::NamedSectionHandle(lpName, {true, static_cast<std::size_t>(size),
                                           vz::FileModeFromSecurity(lpFileMappingAttributes, 0600), writable});
}

HANDLE WINAPI OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    (void)bInheritHandle;
    if (!lpName)
        return vz::Fail(ERROR_INVALID_PARAMETER, nullptr);
    bool writable = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
    return vz::NamedSectionHandle(lpName, {false, 0, 0, writable});
}

HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes, DWORD flProtect,
                                 DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName)
{
    return CreateFileMappingW(hFile, lpFileMappingAttributes, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow,
                              vz::WideArg(lpName).Get());
}

HANDLE WINAPI OpenFileMappingA(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCSTR lpName)
{
    return OpenFileMappingW(dwDesiredAccess, bInheritHandle, vz::WideArg(lpName).Get());
}

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                            DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap)
{
    auto section = vz::LookupHandleAs<vz::Section>(hFileMappingObject);
    if (!section)
        return vz::Fail(ERROR_INVALID_HANDLE, nullptr);
    std::uint64_t offset = (static_cast<std::uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
    if (offset % vz::kAllocationGranularity != 0)
        return vz::Fail(ERROR_MAPPED_ALIGNMENT, nullptr);
    // FILE_MAP_ALL_ACCESS carries the copy bit too: copy-on-write is the
    // copy bit without read or write.
    bool write = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
    bool copy = (dwDesiredAccess & vz::kFileMapCopy) && !(dwDesiredAccess & (FILE_MAP_READ | FILE_MAP_WRITE));
    if (!copy && !write && !(dwDesiredAccess & FILE_MAP_READ))
        return vz::Fail(ERROR_INVALID_PARAMETER, nullptr);
    if (write && !copy && !section->Writable())
        return vz::Fail(ERROR_ACCESS_DENIED, nullptr);
    // A view never reaches past the end of the section.
    if (offset >= section->Size() || dwNumberOfBytesToMap > section->Size() - offset)
        return vz::Fail(ERROR_ACCESS_DENIED, nullptr);
    std::size_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : section->Size() - offset;
    int protection = PROT_READ | ((write || copy) ? PROT_WRITE : 0);
    void* address =
        mmap(nullptr, length, protection, copy ? MAP_PRIVATE : MAP_SHARED, section->Fd(), static_cast<off_t>(offset));
    if (address == MAP_FAILED)
        return vz::Fail(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : vz::ErrorFromErrno(errno), nullptr);
    auto& views = vz::TheViews();
    vz::MutexLock guard(views.viewsLock);
    views.byBase[reinterpret_cast<std::uintptr_t>(address)] = vz::View{std::move(section), length};
    return address;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress)
{
    std::shared_ptr<vz::Section> section;
    {
        auto& views = vz::TheViews();
        vz::MutexLock guard(views.viewsLock);
        // Any address inside a view names it.
        auto address = reinterpret_cast<std::uintptr_t>(lpBaseAddress);
        auto it = views.byBase.upper_bound(address);
        if (it == views.byBase.begin() || address >= std::prev(it)->first + std::prev(it)->second.length) {
            return vz::Fail(ERROR_INVALID_ADDRESS, FALSE);
        }
        --it;
        munmap(reinterpret_cast<void*>(it->first), it->second.length);
        // Released outside the lock: the last reference closes the section.
        section = std::move(it->second.section);
        views.byBase.erase(it);
    }
    return TRUE;
}

void* VzMapSharedBlock(const char* name, std::size_t size)
{
    if (!name || !*name || size == 0)
        return nullptr;
    // Every process that may enter the folder of named objects (root's and
    // the service account's) shares the block; other accounts cannot map it
    // and so can neither keep it alive across the service's restart nor hold
    // its lock flags.
    const vz::SectionRequest request{true, size, 0666, true};
    std::shared_ptr<vz::Section> section;
    vz::FindOrMakeNamed<vz::Section>(
        name, true, [&](const std::string& key, DWORD& result) { return request.Make(key, result); },
        [&](const vz::Section& found) { return request.Accept(found); }, section);
    if (!section)
        return nullptr;
    section->HandleAdded();
    if (section->Size() < size) {
        section->BlockReleased();
        return nullptr;
    }
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, section->Fd(), 0);
    if (block == MAP_FAILED) {
        section->BlockReleased();
        return nullptr;
    }
    auto& views = vz::TheViews();
    vz::MutexLock guard(views.viewsLock);
    views.blocks[block] = std::move(section);
    return block;
}

void VzReleaseSharedBlock(void* block)
{
    std::shared_ptr<vz::Section> section;
    {
        auto& views = vz::TheViews();
        vz::MutexLock guard(views.viewsLock);
        auto it = views.blocks.find(block);
        if (it == views.blocks.end())
            return;
        section = std::move(it->second);
        views.blocks.erase(it);
    }
    // The memory stays mapped for threads that still run.
    section->BlockReleased();
}

} // extern "C"
