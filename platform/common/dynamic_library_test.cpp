/*
 * Tests the dynamic-library port against a small test module built next to the test program. It
 * covers loading the module by its Windows file name on both builds, the result of each search
 * flag, a missing export, unloading when the owning object is destroyed, the module's last error,
 * and waiting on a handle the module creates. The helpers locate the program directory and check
 * whether the module is still loaded; each test loads its own copy.
 */
#include "tarvo/platform/dynamic_library.h"

#include <gtest/gtest.h>

#include <string>

#include "tarvo/platform/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

// The test module is built beside this program, as a stand-in is built beside the service.
namespace tarvo::platform {
namespace {

constexpr char16_t kModule[] = u"tarvo_dltest.dll";
// Searches the program's directory plus the system directory.
constexpr uint32_t kSafeSearch = kLoadLibrarySearchApplicationDir | kLoadLibrarySearchSystem32;
#ifdef _WIN32
// A library the system always provides, expected to load when only the system directory is
// searched.
constexpr char16_t kSystemModule[] = u"kernel32.dll";
#else
constexpr char16_t kSystemModule[] = u"libc.so.6";
#endif

#ifdef _WIN32
std::u16string programDirectory() {
    wchar_t path[MAX_PATH];
    // GetModuleFileNameW returns the number of characters written, which sizes the string. Keeping
    // everything up to and including the last backslash lets file names be appended directly.
    std::wstring text(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
    return std::u16string(text.begin(), text.begin() + text.rfind(L'\\') + 1);
}
std::u16string moduleFile() {
    return programDirectory() + kModule;
}
bool stillLoaded() {
    return GetModuleHandleW(L"tarvo_dltest.dll") != nullptr;
}
#else
std::u16string programDirectory() {
    char path[PATH_MAX];
    // readlink does not null-terminate, so its returned length sizes the string; the cut keeps the
    // trailing slash.
    std::string text(path, static_cast<size_t>(readlink("/proc/self/exe", path, sizeof path)));
    return utf8ToUtf16(text.substr(0, text.rfind('/') + 1));
}
std::u16string moduleFile() {
    return programDirectory() + u"libtarvo_dltest.so";
}
bool stillLoaded() {
    // RTLD_NOLOAD returns a handle only if the module is already loaded, without loading it. The
    // dlclose drops the reference this dlopen added, so the check does not itself keep the module
    // loaded.
    void* handle = dlopen(utf16ToUtf8(moduleFile()).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}
#endif

template <typename Function>
Function exportOf(DynamicLibrary& library, const char* name) {
    // error starts at 1, so a successful lookup that fails to clear it to 0 is caught.
    uint32_t error = 1;
    void* address = library.symbol(name, error);
    EXPECT_NE(address, nullptr) << name;
    EXPECT_EQ(error, 0u) << name;
    return reinterpret_cast<Function>(address);
}

TEST(DynamicLibraryTest, LoadsTheModuleBesideTheProgramByItsWindowsName) {
    uint32_t error = 1;
    auto library = nativeDynamicLibraries().load(kModule, kSafeSearch, error);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(exportOf<int (*)()>(*library, "tarvoDlTestAnswer")(), 42);
}

TEST(DynamicLibraryTest, AMissingExportIs127) {
    uint32_t error = 0;
    auto library = nativeDynamicLibraries().load(kModule, kSafeSearch, error);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_EQ(library->symbol("tarvoDlTestNoSuchExport", error), nullptr);
    EXPECT_EQ(error, kErrorProcNotFound);
}

TEST(DynamicLibraryTest, WhereEachLoadLooks) {
    struct Case {
        std::u16string name;
        uint32_t flags;
        bool found;
    };
    // Each found case must leave error at 0, and each miss must leave kErrorModNotFound.
    const Case cases[] = {
        {kModule, kSafeSearch, true},
        {kModule, kLoadLibrarySearchApplicationDir, true},
        {kModule, kLoadWithAlteredSearchPath, true},
        {kModule, 0, true},
        // Only the system's own libraries: the program's directory is not searched.
        {kModule, kLoadLibrarySearchSystem32, false},
        {kSystemModule, kLoadLibrarySearchSystem32, true},
        {moduleFile(), 0, true},
        {u"tarvo_no_such_module.dll", kSafeSearch, false},
        {u"tarvo_no_such_module.dll", 0, false},
        {programDirectory() + u"tarvo_no_such_module.dll", 0, false},
    };
    for (const Case& c : cases) {
        const std::string label = utf16ToUtf8(c.name) + " flags=" + std::to_string(c.flags);
        uint32_t error = 1;
        auto library = nativeDynamicLibraries().load(c.name, c.flags, error);
        EXPECT_EQ(library != nullptr, c.found) << label;
        EXPECT_EQ(error, c.found ? 0u : kErrorModNotFound) << label;
    }
}

// Checks that the module stays loaded while the object lives, and that destroying the object
// unloads it.
TEST(DynamicLibraryTest, TheModuleIsFreedWithTheObjectThatLoadedIt) {
    uint32_t error = 1;
    auto library = nativeDynamicLibraries().load(kModule, kSafeSearch, error);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_TRUE(stillLoaded());
    library.reset();
    EXPECT_FALSE(stillLoaded());
}

TEST(DynamicLibraryTest, LastErrorIsWhatTheModuleLeft) {
    uint32_t error = 1;
    auto library = nativeDynamicLibraries().load(kModule, kSafeSearch, error);
    ASSERT_NE(library, nullptr) << error;
    auto fail = exportOf<void* (*)(unsigned)>(*library, "tarvoDlTestFail");
    // Two different codes show that lastError reports the latest error the module set, not a stale
    // one.
    for (uint32_t code : {kErrorNoMoreItems, kErrorFileNotFound}) {
        EXPECT_EQ(fail(code), nullptr);
        EXPECT_EQ(library->lastError(), code);
    }
}

TEST(DynamicLibraryTest, WaitsOnAHandleTheModuleHandsOut) {
    uint32_t error = 1;
    auto library = nativeDynamicLibraries().load(kModule, kSafeSearch, error);
    ASSERT_NE(library, nullptr) << error;
    void* handle = exportOf<void* (*)()>(*library, "tarvoDlTestCreateWaitable")();
    ASSERT_NE(handle, nullptr);
    // A 10 ms wait on the unsignalled handle must time out.
    EXPECT_EQ(library->wait(handle, 10), WaitResult::timedOut);
    exportOf<void (*)(void*)>(*library, "tarvoDlTestSignal")(handle);
    EXPECT_EQ(library->wait(handle, 10), WaitResult::signalled);
    // Signalled stays signalled until the module resets it.
    EXPECT_EQ(library->wait(handle, 0), WaitResult::signalled);
    // The handle is closed through the module, which created it.
    exportOf<void (*)(void*)>(*library, "tarvoDlTestClose")(handle);
}

}  // namespace
}  // namespace tarvo::platform
