// vztzprov: writes the Windows time zone database into a machine root's
// registry, from tzdata and CLDR's Windows zone mapping.
#include <cstdlib>
#include <iostream>
#include <string>

#include "tzprov.h"

namespace {

// Turns the command line into an options record and passes it to one provisioning call, which
// gives back an error text or a count of zones. The root does not travel in that record: --root is
// put into the VYRZIDI_ROOT environment variable, so it has to be set before the call. Exit status
// is 0 when done, 1 when provisioning fails and 2 for bad usage.
const char* const kUsage = R"(Usage: vztzprov [--root DIR] [--year Y] [--zoneinfo DIR] [--cldr FILE]

Writes HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones into the
registry of the machine root DIR (default: $VYRZIDI_ROOT, else /), one
subkey per Windows zone with Display, Std, Dlt and TZI, the rules taken for
year Y (default: the current year). The key is replaced as a whole.

  --zoneinfo DIR  tzdata folder (default /usr/share/zoneinfo)
  --cldr FILE     CLDR windowsZones.xml (default
                  /usr/share/unicode/cldr/common/supplemental/windowsZones.xml)
)";

} // namespace

int main(int argc, char** argv)
{
    vz::tzprov::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // The options from here on take a value, so this test comes before the name is looked at;
        // an unknown option in last place is told it needs a value.
        if (i + 1 >= argc) {
            std::cerr << "vztzprov: " << arg << " needs a value (see --help)\n";
            return 2;
        }
        std::string value = argv[++i];
        if (arg == "--root") {
            setenv("VYRZIDI_ROOT", value.c_str(), 1);
        } else if (arg == "--year") {
            char* end = nullptr;
            long year = std::strtol(value.c_str(), &end, 10);
            // Trailing text fails on *end ("2026x"); an empty value parses as 0 and fails the
            // range, which also keeps the cast to int lossless.
            if (*end != '\0' || year < 1970 || year > 2400) {
                std::cerr << "vztzprov: bad year " << value << "\n";
                return 2;
            }
            options.year = static_cast<int>(year);
        } else if (arg == "--zoneinfo") {
            options.zoneinfoDir = value;
        } else if (arg == "--cldr") {
            options.windowsZonesXml = value;
        } else {
            std::cerr << "vztzprov: unknown option " << arg << " (see --help)\n";
            return 2;
        }
    }
    std::string error;
    std::size_t count = 0;
    if (!vz::tzprov::ProvisionTimeZones(options, error, &count)) {
        std::cerr << "vztzprov: " << error << "\n";
        return 1;
    }
    std::cout << "Wrote " << count << " time zones.\n";
    return 0;
}
