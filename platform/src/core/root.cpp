// The machine root: where everything that is machine-wide on Windows lives.
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "kobject.h"

namespace vz {

std::string RootDir()
{
    const char* root = std::getenv("VYRZIDI_ROOT");
    if (!root || !*root)
        return "/";
    std::string dir(root);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string RootPath(const std::string& relative)
{
    std::string dir = RootDir();
    std::string rel = relative;
    while (!rel.empty() && rel.front() == '/')
        rel.erase(0, 1);
    if (dir == "/")
        return "/" + rel;
    return dir + "/" + rel;
}

bool CreateRootDirs(const std::string& path)
{
    // Parents only: PATH itself is a file or socket its creator makes.
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace vz
