// A second process for the configuration store's tests, built like the
// store twice (wide and narrow), driven line by line on standard input:
//   drop        become uid/gid 65534 (an unprivileged user)
//   construct   build a configuration object: "<Nmea Baud Rate> <Nmea Parity>"
//   save        SaveConfigToRegistry's result
#include <grp.h>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

#include "SoftwareConfig.h"

int main()
{
    std::unique_ptr<CSoftwareConfig> config;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "drop") {
            bool ok = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
            std::cout << (ok ? "0" : "1") << std::endl;
        } else if (line == "construct") {
#ifdef UNICODE
            config = std::make_unique<CSoftwareConfig>(nullptr);
#else
            config = std::make_unique<CSoftwareConfig>();
#endif
            std::cout << config->srMyKeys.nmeaBaudRate << " " << config->srMyKeys.nmeaParity << std::endl;
        } else if (line == "save") {
            std::cout << (config ? config->SaveConfigToRegistry() : -1) << std::endl;
        } else {
            std::cout << "?" << std::endl;
        }
    }
    return 0;
}
