// The update service stand-in as a program for the demo:
//   pylon-service --fixtures DIR [--host H] [--port N] [--cert F --key F] [--url-file F]
// Prints "PYLON_URL=<request page>" and "TELEMETRY_URL=<upload endpoint>" once
// it listens (and writes the first to the url file), then serves until
// SIGTERM or SIGINT.

#include "testbed/pylon-service/PylonService.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    testbed::ServiceOptions options;
    std::string urlFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--fixtures" && hasValue) {
            options.fixtureDir = argv[++i];
        } else if (arg == "--host" && hasValue) {
            options.host = argv[++i];
        } else if (arg == "--port" && hasValue) {
            options.port = std::atoi(argv[++i]);
        } else if (arg == "--cert" && hasValue) {
            options.certFile = argv[++i];
        } else if (arg == "--key" && hasValue) {
            options.keyFile = argv[++i];
        } else if (arg == "--url-file" && hasValue) {
            urlFile = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s --fixtures DIR [--host H] [--port N] [--cert F --key F] "
                         "[--url-file F]\n",
                         argv[0]);
            return 2;
        }
    }
    // The signals are taken by sigwait below, never by a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        testbed::PylonService service(options);
        std::printf("PYLON_URL=%s\nTELEMETRY_URL=%s\n", service.BaseUrl().c_str(),
                    service.TelemetryUrl().c_str());
        std::fflush(stdout);
        if (!urlFile.empty()) {
            std::ofstream(urlFile) << service.BaseUrl() << '\n';
        }
        int received = 0;
        sigwait(&signals, &received);
        service.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pylon-service: %s\n", e.what());
        return 1;
    }
    return 0;
}
