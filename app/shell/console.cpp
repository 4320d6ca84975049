/*
 * Sets up the process's console streams and gets its command-line arguments as UTF-8, with the
 * conversion left to ArgumentsFromCommandLine.
 */
#include "app/shell/console.h"

#include <fcntl.h>
#include <flutter_windows.h>
#include <io.h>
#include <shellapi.h>
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "app/shell/arguments.h"

namespace corvel {

void CreateAndAttachConsole() {
    if (!AllocConsole()) {
        return;
    }
    if (_wfreopen(L"CONOUT$", L"w", stdout) == nullptr) {
        _dup2(_fileno(stdout), 1);
    }
    if (_wfreopen(L"CONOUT$", L"w", stderr) == nullptr) {
        _dup2(_fileno(stdout), 2);
    }
    std::ios::sync_with_stdio();
    FlutterDesktopResyncOutputStreams();
}

std::vector<std::string> GetCommandLineArguments() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) {
        return {};
    }
    std::vector<std::u16string> split;
    for (int i = 0; i < argc; ++i) {
        // On Windows wchar_t is 16 bits, so the cast only relabels the code units.
        split.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
    }
    // The array is freed once its elements have been copied into split.
    LocalFree(argv);
    return ArgumentsFromCommandLine(split);
}

}  // namespace corvel
