// The host's clock: CLOCK_REALTIME, stepped with clock_settime and slewed
// through the kernel's tick length and frequency (adjtimex).
//
// Windows describes its rate as an adjustment added at each clock interrupt
// against the interrupt's nominal length, the increment. Here the increment
// is reported as 156250 (100-ns units per 15.625 ms interrupt, what Windows
// reports), and the adjustment as that increment scaled by the kernel's
// current rate, so adjustment / increment - 1 is the clock's rate offset:
//   rate = (tick - nominal tick) / nominal tick + freq / 2^16 ppm
// The frequency (freq, ppm scaled by 2^16) covers up to +-500 ppm; beyond
// that the tick length (1 us steps of a 10000 us tick, 100 ppm each) takes
// the whole 100 ppm steps and freq the rest. "Disabled" is the kernel's
// nominal rate: the nominal tick and a frequency of 0.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "clock.h"

namespace vz::systime {
namespace {

constexpr double kFreqScale = 65536.0; // freq units per ppm
constexpr double kMaxFreqPpm = 500.0;

long NominalTick()
{
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0)
        hz = 100;
    return (1000000 + hz / 2) / hz;
}

DWORD ErrorFromClockErrno(int err)
{
    return err == EPERM ? static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD) : ErrorFromErrno(err);
}

class HostClockImpl final : public Clock {
public:
    int64_t NowNs() override
    {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    DWORD Step(int64_t ns) override
    {
        timespec to{};
        to.tv_sec = static_cast<time_t>(ns / 1000000000);
        to.tv_nsec = static_cast<long>(ns % 1000000000);
        if (to.tv_nsec < 0) {
            to.tv_nsec += 1000000000;
            --to.tv_sec;
        }
        return clock_settime(CLOCK_REALTIME, &to) == 0 ? ERROR_SUCCESS : ErrorFromClockErrno(errno);
    }

    DWORD GetAdjustment(DWORD& adjustment, DWORD& increment, BOOL& disabled) override
    {
        timex tx{};
        if (adjtimex(&tx) < 0)
            return ErrorFromErrno(errno);
        long nominal = NominalTick();
        increment = kNominalIncrement;
        adjustment = AdjustmentFor({tx.tick, tx.freq}, nominal);
        disabled = tx.tick == nominal && tx.freq == 0;
        return ERROR_SUCCESS;
    }

    DWORD SetAdjustment(DWORD adjustment, BOOL disabled) override
    {
        long nominal = NominalTick();
        timex tx{};
        tx.modes = ADJ_TICK | ADJ_FREQUENCY;
        tx.tick = nominal;
        tx.freq = 0;
        if (!disabled) {
            KernelRate rate{};
            if (!KernelRateFor(adjustment, nominal, rate))
                return ERROR_INVALID_PARAMETER;
            tx.tick = rate.tick;
            tx.freq = rate.freq;
        }
        return adjtimex(&tx) >= 0 ? ERROR_SUCCESS : ErrorFromClockErrno(errno);
    }

    // CAP_SYS_TIME in the permitted set: the process may enable it. Only
    // from the machine root "/": a root of its own is a test's or the demo's,
    // which must never move the host's clock for everyone else (they
    // provision a simulated clock instead).
    bool MaySet() override
    {
        if (RootDir() != "/")
            return false;
        __user_cap_header_struct header{};
        header.version = _LINUX_CAPABILITY_VERSION_3;
        header.pid = 0;
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, data) != 0)
            return false;
        return (data[CAP_SYS_TIME / 32].permitted & (1u << (CAP_SYS_TIME % 32))) != 0;
    }

    bool Counter(int64_t&) override { return false; }
};

} // namespace

bool KernelRateFor(DWORD adjustment, long nominalTick, KernelRate& rate)
{
    double ppm = (static_cast<double>(adjustment) / kNominalIncrement - 1.0) * 1e6;
    double ppmPerTickUnit = 1e6 / static_cast<double>(nominalTick);
    long tickSteps = 0;
    if (std::fabs(ppm) > kMaxFreqPpm)
        tickSteps = std::lround(ppm / ppmPerTickUnit);
    double rest = ppm - static_cast<double>(tickSteps) * ppmPerTickUnit;
    rate.tick = nominalTick + tickSteps;
    rate.freq = std::lround(rest * kFreqScale);
    return rate.tick >= nominalTick * 9 / 10 && rate.tick <= nominalTick * 11 / 10;
}

DWORD AdjustmentFor(const KernelRate& rate, long nominalTick)
{
    double offset = static_cast<double>(rate.tick - nominalTick) / static_cast<double>(nominalTick) +
                    static_cast<double>(rate.freq) / kFreqScale * 1e-6;
    return static_cast<DWORD>(std::llround(kNominalIncrement * (1.0 + offset)));
}

Clock& HostClock()
{
    static auto* clock = new HostClockImpl;
    return *clock;
}

} // namespace vz::systime
