/*
 * Helpers that let a small Windows program find its own folder, capture its environment and
 * working directory as UTF-8, and read, write or append whole files. EnvironmentLines and
 * CurrentDirectory convert through ToUtf8 before returning text. WriteWholeFile and AppendFile
 * both write through WriteAll and differ only in how they open the file. Failures are silent:
 * writers return without effect, ReadWholeFile returns false, and the text helpers return an empty
 * string.
 */
#pragma once

// Shared by the Wine tier's stand-in programs: their folder, what they were given, and whole-file
// reads, writes and appends.

#include <windows.h>

#include <cwchar>
#include <string>

// The first call, given no buffer, returns the byte count and the second fills the buffer; an
// empty input or a failed conversion gives an empty string.
inline std::string ToUtf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size : 0, '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                            size, nullptr, nullptr);
    }
    return out;
}

// The stand-in's own folder: it keeps its records and scripted answers there. (Not found through
// the environment: what starts it builds the child's environment from nothing.)
inline std::wstring StandinDir() {
    wchar_t buffer[1024];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, 1024);
    // A result of 1024 means the path was cut short, so an overlong path gives an empty folder
    // rather than a wrong one, and the programs then exit with 90.
    if (length == 0 || length >= 1024) {
        return std::wstring();
    }
    const std::wstring path(buffer, length);
    const size_t slash = path.find_last_of(L"\\/");
    // Either separator is accepted; for example, "C:\t\ps.exe" gives "C:\t".
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The environment block the process was given, one "NAME=value" line per entry, in its order.
inline std::string EnvironmentLines() {
    std::string lines;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return lines;
    }
    // The block is a run of zero-terminated entries ended by one extra zero, so stepping wcslen +
    // 1 reaches the next entry and the empty entry stops the loop.
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        lines += ToUtf8(entry) + "\n";
    }
    FreeEnvironmentStringsW(block);
    return lines;
}

inline std::string CurrentDirectory() {
    wchar_t buffer[1024];
    const DWORD length = GetCurrentDirectoryW(1024, buffer);
    // When the buffer is too small, GetCurrentDirectoryW returns the size it needs, so 1024 or
    // more means the path did not fit and gives empty.
    return length == 0 || length >= 1024 ? std::string() : ToUtf8(std::wstring(buffer, length));
}

inline bool ReadWholeFile(const std::wstring& path, std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    // The text is cleared only after the open succeeds, so a missing file leaves the caller's
    // string as it was.
    text.clear();
    char piece[4096];
    DWORD got = 0;
    // The loop ends when a read fails or reports zero bytes at end of file; an error partway still
    // returns true with what was read.
    while (ReadFile(file, piece, sizeof(piece), &got, nullptr) && got > 0) {
        text.append(piece, got);
    }
    CloseHandle(file);
    return true;
}

inline void WriteAll(HANDLE handle, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        DWORD wrote = 0;
        // Without the zero check a write that made no progress would loop forever; a failed write
        // silently drops the rest.
        if (!WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote,
                       nullptr) ||
            wrote == 0) {
            return;
        }
        done += wrote;
    }
}

inline void WriteWholeFile(const std::wstring& path, const std::string& text) {
    // CREATE_ALWAYS truncates an existing file, so each call replaces the earlier contents.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    WriteAll(file, text);
    CloseHandle(file);
}

inline void AppendFile(const std::wstring& path, const std::string& text) {
    // With only FILE_APPEND_DATA access every write lands at the end, and OPEN_ALWAYS creates the
    // file on first use, so repeated runs add one record each.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    WriteAll(file, text);
    CloseHandle(file);
}
