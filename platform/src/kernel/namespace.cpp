// Named objects: the namespace of this process and the files that carry an
// object to the other processes of the machine root.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "internal.h"

namespace vz {
namespace {

struct Namespace {
    // Recursive: an object whose last reference goes while a create holds
    // the lock takes its name out from its destructor.
    std::recursive_mutex lock;
    std::unordered_map<std::string, std::weak_ptr<KObject>> objects;
};

Namespace& TheNamespace()
{
    static auto* ns = new Namespace;
    return *ns;
}

// Objects of different roots never meet, even inside one process.
std::string RootedKey(const std::string& name)
{
    return RootDir() + '\n' + name;
}

// A file name for an object name: letters, digits, '-' and '_' stay, every
// other byte becomes %XX, so that any name maps to one file and no name
// reaches outside the folder. Very long names end in a hash instead.
std::string FileNameFor(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    constexpr std::size_t kMaxName = 200;
    if (out.size() > kMaxName) {
        std::uint64_t hash = 14695981039346656037ull;
        for (unsigned char c : name)
            hash = (hash ^ c) * 1099511628211ull;
        char tail[24];
        std::snprintf(tail, sizeof(tail), "~%016llx", static_cast<unsigned long long>(hash));
        out = out.substr(0, kMaxName - 17) + tail;
    }
    return out;
}

// The folder of KIND: private to root and the account of the machine
// root's service (the owner of <root>/run/vyrzidi, which the service's unit
// makes), as a service's named objects on Windows live in its own session's
// namespace, out of reach of other users' programs. Made 0700 and handed to
// that account; a folder owned by anybody else is not trusted, so that no
// user can make it first and own the names, nor wait on, map or lock them.
DWORD MakeKindDir(const std::string& dir)
{
    if (!CreateRootDirs(dir))
        return ErrorFromErrno(errno);
    struct stat run {};
    if (stat(dir.substr(0, dir.find_last_of('/')).c_str(), &run) != 0)
        return ErrorFromErrno(errno);
    if (mkdir(dir.c_str(), 0700) == 0) {
        if (geteuid() == 0 && run.st_uid != 0 && chown(dir.c_str(), run.st_uid, run.st_gid) != 0) {
            DWORD error = ErrorFromErrno(errno);
            rmdir(dir.c_str());
            return error;
        }
        return ERROR_SUCCESS;
    }
    if (errno != EEXIST)
        return ErrorFromErrno(errno);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != run.st_uid))
        return ERROR_ACCESS_DENIED;
    // A folder open to others (an older layout's) is closed by its owner.
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
        return ERROR_ACCESS_DENIED;
    // One that root made before the service's account owned the machine
    // root's folder goes to that account.
    if (geteuid() == 0 && st.st_uid != run.st_uid && chown(dir.c_str(), run.st_uid, run.st_gid) != 0)
        return ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

// How long the guard is waited for (milliseconds). It is held for moments
// only; a holder that keeps it longer (a stopped or stuck process of the
// folder's account) must not hold a library's load for ever.
constexpr int kGuardWaitMs = 3000;

// Serialises creation, opening and removal of the objects of one folder
// among all processes; only root and the folder's account can take it.
class FolderGuard {
public:
    explicit FolderGuard(const std::string& dir)
    {
        std::string path = dir + "/.guard";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = ErrorFromErrno(errno);
            return;
        }
        struct stat folder {};
        struct stat guard {};
        if (geteuid() == 0 && stat(dir.c_str(), &folder) == 0 && fstat(fd_, &guard) == 0 &&
            guard.st_uid != folder.st_uid) {
            // Made by root: the folder's account must be able to take it too.
            // Should that fail, that account's calls fail; root's still work.
            int given = fchown(fd_, folder.st_uid, folder.st_gid);
            (void)given;
        }
        for (int waited = 0, pause = 1;;) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
                return;
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK) {
                error_ = ErrorFromErrno(errno);
                break;
            }
            if (waited >= kGuardWaitMs) {
                error_ = ERROR_TIMEOUT;
                break;
            }
            usleep(static_cast<useconds_t>(pause) * 1000);
            waited += pause;
            pause = pause < 16 ? pause * 2 : 16;
        }
        close(fd_);
        fd_ = -1;
    }
    ~FolderGuard()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;
    bool Held() const { return fd_ >= 0; }
    // Why it is not held: ERROR_TIMEOUT when another holder kept it.
    DWORD Error() const { return error_; }

private:
    int fd_ = -1;
    DWORD error_ = ERROR_SUCCESS;
};

bool SameFile(int fd, const std::string& path)
{
    struct stat a {};
    struct stat b {};
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

DWORD ObjectName(LPCWSTR name, std::string& out)
{
    std::wstring text(name);
    // One session here: both prefixes name the one namespace.
    for (const wchar_t* prefix : {L"Global\\", L"Local\\"}) {
        std::wstring p(prefix);
        if (text.compare(0, p.size(), p) == 0) {
            text.erase(0, p.size());
            break;
        }
    }
    if (text.find(L'\\') != std::wstring::npos)
        return ERROR_PATH_NOT_FOUND;
    if (text.size() > MAX_PATH)
        return ERROR_FILENAME_EXCED_RANGE;
    out = Narrow(text.c_str());
    return ERROR_SUCCESS;
}

std::unique_lock<std::recursive_mutex> LockNamespace()
{
    return std::unique_lock<std::recursive_mutex>(TheNamespace().lock);
}

std::shared_ptr<KObject> FindNamedLocked(const std::string& name)
{
    auto& objects = TheNamespace().objects;
    auto it = objects.find(RootedKey(name));
    if (it == objects.end())
        return nullptr;
    auto object = it->second.lock();
    if (!object)
        objects.erase(it);
    return object;
}

void AddNamedLocked(const std::string& name, const std::shared_ptr<KObject>& object)
{
    TheNamespace().objects[RootedKey(name)] = object;
}

void RemoveNamedLocked(const std::string& name, const KObject* object)
{
    auto& objects = TheNamespace().objects;
    auto it = objects.find(RootedKey(name));
    if (it == objects.end())
        return;
    auto current = it->second.lock();
    if (!current || current.get() == object)
        objects.erase(it);
}

void NamedHandles::HandleAdded()
{
    auto lock = LockNamespace();
    ++handles_;
}

void NamedHandles::HandleClosed()
{
    auto lock = LockNamespace();
    if (--handles_ == 0)
        LastHandleClosedLocked();
}

HANDLE NewHandle(std::shared_ptr<KObject> object)
{
    if (auto* counted = dynamic_cast<NamedHandles*>(object.get()))
        counted->HandleAdded();
    return InsertHandle(std::move(object));
}

SharedFile::~SharedFile()
{
    Close();
}

DWORD SharedFile::Open(const char* kind, const std::string& name, bool create, std::size_t size, unsigned mode,
                       Init init, void* context)
{
    dir_ = RootPath(std::string("run/vyrzidi/") + kind);
    path_ = dir_ + "/" + FileNameFor(name);
    if (DWORD error = MakeKindDir(dir_)) {
        // Nothing can exist where the folder cannot even be made.
        return (!create && error == ERROR_ACCESS_DENIED) ? ERROR_FILE_NOT_FOUND : error;
    }
    FolderGuard guard(dir_);
    if (!guard.Held())
        return guard.Error();

    bool stale = false;
    int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    writable_ = fd >= 0;
    if (fd < 0 && errno == EACCES) {
        fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return ERROR_ACCESS_DENIED;
    }
    if (fd >= 0) {
        // Under the guard nobody else is opening: if an exclusive lock is
        // free, no process has the object any more and it is left over.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            stale = true;
        } else {
            flock(fd, LOCK_SH);
            struct stat st {};
            fstat(fd, &st);
            fd_ = fd;
            size_ = static_cast<std::size_t>(st.st_size);
            return create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
        }
    } else if (errno != ENOENT) {
        return ErrorFromErrno(errno);
    }

    if (stale) {
        // Never reuse it in place: a process that let go may still have it
        // mapped. A fresh file takes its name.
        bool removed = unlink(path_.c_str()) == 0;
        close(fd);
        if (!removed)
            return ErrorFromErrno(errno);
    }
    if (!create)
        return ERROR_FILE_NOT_FOUND;

    fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // EEXIST: a file put there behind the guard's back; not ours to use.
        return errno == EEXIST ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
    }
    if (fchmod(fd, mode) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 || (init && !init(fd, context))) {
        DWORD error = errno == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(errno);
        unlink(path_.c_str());
        close(fd);
        return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
    }
    flock(fd, LOCK_SH);
    fd_ = fd;
    writable_ = true;
    size_ = size;
    return ERROR_SUCCESS;
}

void SharedFile::Close()
{
    if (fd_ < 0)
        return;
    {
        FolderGuard guard(dir_);
        // The last holder removes the file; the check for the same file
        // guards against a name someone else reused meanwhile.
        if (guard.Held() && flock(fd_, LOCK_EX | LOCK_NB) == 0 && SameFile(fd_, path_))
            unlink(path_.c_str());
        close(fd_);
    }
    fd_ = -1;
}

} // namespace vz
