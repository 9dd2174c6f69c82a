// Line speeds of a tty by number, through the kernel's termios2 interface,
// so that any rate a device supports can be set, not only the standard
// ones. Kept apart: <asm/termbits.h> and the C library's <termios.h> do not
// go in one file.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>

#include "comm/tty_speed.h"

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace vz::comm {

int SetTtySpeed(int fd, unsigned baud)
{
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return errno;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &tio) != 0)
        return errno;
    return 0;
}

int GetTtySpeed(int fd, unsigned* baud)
{
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return errno;
    *baud = tio.c_ospeed;
    return 0;
}

} // namespace vz::comm
