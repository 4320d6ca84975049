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

namespace {

std::optional<std::string> SystemWideToUtf8(std::u16string_view text) {
    if (text.empty()) {
        return std::string();
    }
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int length = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0) {
        return std::nullopt;
    }
    std::string out(static_cast<size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, length, out.data(), size, nullptr,
                            nullptr) != size) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::vector<std::string> GetCommandLineArguments() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) {
        return {};
    }
    std::vector<std::u16string> split;
    for (int i = 0; i < argc; ++i) {
        split.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
    }
    LocalFree(argv);
    return ArgumentsFromCommandLine(split, SystemWideToUtf8);
}

}  // namespace corvel
