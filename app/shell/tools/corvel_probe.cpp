// Pokes the running corvel's main window from outside, for the Wine tier:
//   corvel_probe wait-window SECONDS   the window exists (exit 1 if not in time)
//   corvel_probe wait-visible SECONDS  it is visible
//   corvel_probe rect                  "x y width height visible=N iconic=N"
//   corvel_probe icon EXE              "icon=N": EXE carries icon resource 101 at the sizes the
//                                      window class asks for (big and small)
//   corvel_probe minimize | close
//   corvel_probe copydata TAG CBDATA TEXT   SendMessageW of WM_COPYDATA over TEXT and a zero,
//                                          cbData as given; prints the message's result
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kClass[] = L"FLUTTER_RUNNER_WIN32_WINDOW";

HWND WaitFor(double seconds, bool visible) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    do {
        HWND window = FindWindowW(kClass, nullptr);
        if (window != nullptr && (!visible || IsWindowVisible(window))) {
            return window;
        }
        Sleep(50);
    } while (GetTickCount64() < deadline);
    return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: corvel_probe COMMAND ...\n");
        return 2;
    }
    const std::wstring command = argv[1];
    if (command == L"wait-window" || command == L"wait-visible") {
        const double seconds = argc > 2 ? std::wcstod(argv[2], nullptr) : 10;
        return WaitFor(seconds, command == L"wait-visible") ? 0 : 1;
    }
    if (command == L"icon" && argc == 3) {
        HMODULE module = LoadLibraryExW(argv[2], nullptr, LOAD_LIBRARY_AS_DATAFILE);
        int found = 0;
        if (module != nullptr) {
            const int sizes[] = {GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CXSMICON), 256};
            found = 1;
            for (int size : sizes) {
                HANDLE icon = LoadImageW(module, MAKEINTRESOURCEW(101), IMAGE_ICON, size, size, 0);
                found = found && icon != nullptr;
                if (icon != nullptr) {
                    DestroyIcon(static_cast<HICON>(icon));
                }
            }
            FreeLibrary(module);
        }
        std::printf("icon=%d\n", found);
        return 0;
    }
    HWND window = FindWindowW(kClass, nullptr);
    if (window == nullptr) {
        std::printf("no window\n");
        return 1;
    }
    if (command == L"rect") {
        RECT rect{};
        GetWindowRect(window, &rect);
        std::printf("%ld %ld %ld %ld visible=%d iconic=%d\n", rect.left, rect.top,
                    rect.right - rect.left, rect.bottom - rect.top, IsWindowVisible(window) ? 1 : 0,
                    IsIconic(window) ? 1 : 0);
        return 0;
    }
    if (command == L"minimize") {
        ShowWindow(window, SW_MINIMIZE);
        return 0;
    }
    if (command == L"close") {
        return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
    }
    if (command == L"copydata" && argc == 5) {
        const unsigned long long tag = std::wcstoull(argv[2], nullptr, 0);
        const DWORD size = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 0));
        std::vector<char> bytes;
        for (const wchar_t* c = argv[4]; *c != 0; ++c) {
            bytes.push_back(static_cast<char>(*c));
        }
        bytes.push_back('\0');
        if (bytes.size() < size) {
            bytes.resize(size, 'x');
        }
        COPYDATASTRUCT data{};
        data.dwData = static_cast<ULONG_PTR>(tag);
        data.cbData = size;
        data.lpData = bytes.data();
        const LRESULT result =
            SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
        std::printf("result=%lld\n", static_cast<long long>(result));
        return 0;
    }
    std::fprintf(stderr, "unknown command\n");
    return 2;
}
