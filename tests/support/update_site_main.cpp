// The local update site as a program, for the demo and the end-to-end tests:
//   update_site_server --root DIR [--port N] [--port-file FILE]
// Prints "listening on 127.0.0.1:PORT" and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "UpdateSite.h"

namespace {

int Usage() {
    std::cerr << "usage: update_site_server --root DIR [--port N] [--port-file FILE]\n";
    return 2;
}

// Written under a temporary name and renamed, so that a script polling for the file never
// reads half a number.
bool WritePortFile(const std::filesystem::path& file, unsigned port) {
    const std::filesystem::path temp = file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << port << '\n';
        if (!out)
            return false;
    }
    std::error_code error;
    std::filesystem::rename(temp, file, error);
    return !error;
}

} // namespace

int main(int argc, char** argv) {
    std::filesystem::path root;
    std::filesystem::path portFile;
    unsigned long port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return Usage();
        if (arg == "--root") {
            root = argv[++i];
        } else if (arg == "--port") {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || port > 65535)
                return Usage();
        } else if (arg == "--port-file") {
            portFile = argv[++i];
        } else {
            return Usage();
        }
    }
    if (root.empty())
        return Usage();
    if (!std::filesystem::is_directory(root)) {
        std::cerr << "update_site_server: not a folder: " << root << '\n';
        return 1;
    }

    // Blocked before the site starts its threads, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        testsupport::UpdateSite site(std::filesystem::absolute(root), static_cast<std::uint16_t>(port));
        if (!portFile.empty() && !WritePortFile(portFile, site.Port())) {
            std::cerr << "update_site_server: cannot write " << portFile << '\n';
            return 1;
        }
        std::cout << "listening on 127.0.0.1:" << site.Port() << std::endl;
        int signal = 0;
        sigwait(&stopSignals, &signal);
    } catch (const std::exception& e) {
        std::cerr << "update_site_server: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
