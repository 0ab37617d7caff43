// halvyn-regsvr: stands in for the registration tool. It loads a component library and calls its
// DllRegisterServer, or with -u its DllUnregisterServer.
//
//   halvyn-regsvr [-u] LIBRARY
//
// Exit status: 0 when the call succeeded, 1 when it failed or the library cannot be loaded, 2 for a
// bad command line.
#include "platform/com/InprocServer.h"

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    bool unregister = false;
    std::string library;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "-u" && !unregister)
            unregister = true;
        else if (library.empty() && !argument.empty() && argument[0] != '-')
            library = argument;
        else
            library.clear(), index = argc + 1;
    }
    if (library.empty()) {
        std::cerr << "usage: halvyn-regsvr [-u] LIBRARY" << std::endl;
        return 2;
    }
    // The library registers the path it is loaded from: load it by its full path.
    char resolved[PATH_MAX];
    if (!::realpath(library.c_str(), resolved)) {
        std::cerr << "halvyn-regsvr: cannot find " << library << std::endl;
        return 1;
    }
    std::string error;
    const std::unique_ptr<platform::com::InprocServer> server =
        platform::com::InprocServer::Load(resolved, error);
    if (!server) {
        std::cerr << "halvyn-regsvr: " << error << std::endl;
        return 1;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    const platform::com::HRESULT result = unregister ? server->UnregisterServer() : server->RegisterServer();
    if (platform::com::FAILED(result)) {
        std::cerr << "halvyn-regsvr: " << entry << " in " << resolved << " failed ("
                  << platform::com::ResultText(result) << ")" << std::endl;
        return 1;
    }
    std::cout << "halvyn-regsvr: " << entry << " in " << resolved << " succeeded." << std::endl;
    return 0;
}
