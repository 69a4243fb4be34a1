// gatewaysim: runs one simulated gateway until SIGINT or SIGTERM.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gatewaysim/config.h"
#include "gatewaysim/discovery.h"
#include "gatewaysim/flash.h"
#include "gatewaysim/gateway.h"

namespace {

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: gatewaysim [--address A] [--portmap-port P] [--config-port P]\n"
                 "                  [--interface-name NAME] [--web-image FILE]\n"
                 "                  [--no-discovery]\n"
                 "\n"
                 "Serves a simulated LAN-to-GPIB gateway until interrupted.\n"
                 "  --address A          IPv4 address to listen on (default 127.0.0.1)\n"
                 "  --portmap-port P     portmapper port (default 111; below 1024 needs root)\n"
                 "  --config-port P      direct configuration port (default 5556; 0: none)\n"
                 "  --interface-name N   the gateway's interface name (default gpib0)\n"
                 "  --web-image FILE     each time web pages are flashed (the 64 KB block at\n"
                 "                       0xF0000), write that image to FILE and list its files\n"
                 "  --no-discovery       do not answer server searches (UDP portmapper on the\n"
                 "                       portmapper port, all addresses, this machine only)\n");
}

bool parsePort(const char *text, uint16_t &port) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 65535) return false;
    port = uint16_t(v);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    gatewaysim::Options options;
    std::string interfaceName = "gpib0";
    std::string webImage;
    bool discovery = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--no-discovery") {
            discovery = false;
            continue;
        }
        if (arg != "--address" && arg != "--portmap-port" && arg != "--config-port" &&
            arg != "--interface-name" && arg != "--web-image") {
            std::fprintf(stderr, "gatewaysim: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "gatewaysim: %s needs a value\n", arg.c_str());
            return 2;
        }
        const char *value = argv[++i];
        if (arg == "--address") {
            options.address = value;
        } else if (arg == "--portmap-port" || arg == "--config-port") {
            uint16_t &port = arg == "--portmap-port" ? options.portmapPort : options.configDirectPort;
            if (!parsePort(value, port)) {
                std::fprintf(stderr, "gatewaysim: not a port number: %s\n", value);
                return 2;
            }
        } else if (arg == "--web-image") {
            webImage = value;
        } else {
            interfaceName = value;
        }
    }

    // Block the signals before any thread starts, so that every thread
    // inherits the mask and only sigwait() below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    gatewaysim::Gateway gateway(options);
    {
        std::lock_guard l(gateway.mutex());
        gateway.state<gatewaysim::ConfigState>().interfaceName = interfaceName;
        if (!webImage.empty())
            gateway.state<gatewaysim::FlashState>().onCommit =
                [webImage](const gatewaysim::FlashState &flash, uint32_t address, uint32_t length) {
                    if (address < gatewaysim::kWebImageAddress + gatewaysim::kWebImageSize &&
                        address + length > gatewaysim::kWebImageAddress)
                        gatewaysim::saveWebImage(flash, webImage, stdout);
                };
    }
    if (!gateway.start()) {
        std::fprintf(stderr, "gatewaysim: could not open the gateway's ports on %s.\n",
                     options.address.c_str());
        bool privileged = (options.portmapPort > 0 && options.portmapPort < 1024) ||
                          (options.configDirectPort > 0 && options.configDirectPort < 1024);
        if (privileged && geteuid() != 0)
            std::fprintf(stderr,
                         "Ports below 1024 need root: run as root, or choose others with "
                         "--portmap-port and --config-port.\n");
        return 1;
    }

    // Searches broadcast to the portmapper port; only a socket on all
    // addresses hears them.  Answers go to this machine's own clients only.
    if (discovery && !gatewaysim::serveDiscovery(gateway, "0.0.0.0", options.portmapPort, true)) {
        std::fprintf(stderr, "gatewaysim: serving on without answering server searches.\n");
        discovery = false;
    }

    using gatewaysim::Service;
    std::printf("gatewaysim on %s, interface name %s\n", options.address.c_str(),
                interfaceName.c_str());
    std::printf("  portmapper                  TCP %u\n", unsigned(gateway.port(Service::Portmap)));
    std::printf("  core channel (395183)       TCP %u\n", unsigned(gateway.port(Service::Core)));
    std::printf("  abort channel (395184)      TCP %u\n", unsigned(gateway.port(Service::Abort)));
    std::printf("  configuration (1515151515)  TCP %u", unsigned(gateway.port(Service::Config)));
    if (gateway.port(Service::ConfigDirect))
        std::printf(" and %u", unsigned(gateway.port(Service::ConfigDirect)));
    std::printf("\n");
    if (discovery)
        std::printf("  server searches             UDP %u (from this machine)\n",
                    unsigned(options.portmapPort));
    std::printf("Press Ctrl-C to stop.\n");
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    if (discovery) gatewaysim::stopDiscovery(gateway);
    gateway.stop();
    std::printf("gatewaysim: stopped\n");
    return 0;
}
