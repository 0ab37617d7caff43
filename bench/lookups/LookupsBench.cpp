// Costs that grow with the number of names looked up:
//
//   lookups_bench registry COUNT   parses a hive of COUNT keys of one value each and one key of
//                                  COUNT values, and prints "RESULT registry <count> <seconds>"
//   lookups_bench secrets COUNT    adds COUNT transfer codes to the log bundle's masker and masks
//                                  a line, and prints "RESULT secrets <count> <seconds>"
#include "platform/registry/RegistryHive.h"
#include "transfer/logbundle/SecretMasker.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Registry(int count) {
    std::string text = "; bench\n";
    for (int n = 0; n < count; ++n)
        text += "[Software\\Perovex\\Bench\\Key" + std::to_string(n) + "]\n\"Value\"=\"" + std::to_string(n) +
                "\"\n";
    text += "[Software\\Perovex\\Wide]\n";
    for (int n = 0; n < count; ++n)
        text += "\"Value" + std::to_string(n) + "\"=dword:" + std::to_string(n % 10) + "\n";
    const auto start = std::chrono::steady_clock::now();
    std::string fault;
    const auto hive = platform::RegistryHive::Parse(text, fault);
    const double seconds = Seconds(start);
    if (!hive) {
        std::fprintf(stderr, "the hive does not parse: %s\n", fault.c_str());
        return 1;
    }
    std::printf("RESULT registry %d %.3f\n", count, seconds);
    return 0;
}

int Secrets(int count) {
    const auto start = std::chrono::steady_clock::now();
    SecretMasker masker;
    for (int n = 0; n < count; ++n)
        masker.Add("CODE" + std::to_string(1000000 + n));
    const std::string masked =
        masker.Mask("download CODE1000000 of CODE" + std::to_string(1000000 + count - 1));
    const double seconds = Seconds(start);
    if (masked != "download **** of ****") {
        std::fprintf(stderr, "masked as <%s>\n", masked.c_str());
        return 1;
    }
    std::printf("RESULT secrets %d %.3f\n", count, seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc == 3 ? argv[1] : "";
    const int count = argc == 3 ? std::atoi(argv[2]) : 0;
    if (command == "registry" && count > 0)
        return Registry(count);
    if (command == "secrets" && count > 0)
        return Secrets(count);
    std::fprintf(stderr, "usage: lookups_bench registry|secrets COUNT\n");
    return 2;
}
