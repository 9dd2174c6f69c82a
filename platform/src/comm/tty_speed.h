// Line speed of a tty by number; each answers 0 or an errno value.
#pragma once

namespace vz::comm {
int SetTtySpeed(int fd, unsigned baud);
int GetTtySpeed(int fd, unsigned* baud);
} // namespace vz::comm
