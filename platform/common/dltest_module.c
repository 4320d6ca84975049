/* A module for the dynamic-library port's test: a plain export, the thread's last error, and a
   waitable handle handed out the way the libraries the service loads hand theirs out. */
#ifdef _WIN32
#include <windows.h>
#define TARVO_EXPORT __declspec(dllexport)
#else
#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>
#define TARVO_EXPORT __attribute__((visibility("default")))
#endif

TARVO_EXPORT int tarvoDlTestAnswer(void) {
    return 42;
}

TARVO_EXPORT void* tarvoDlTestFail(unsigned code) {
#ifdef _WIN32
    SetLastError(code);
#else
    errno = (int)code;
#endif
    return 0;
}

TARVO_EXPORT void* tarvoDlTestCreateWaitable(void) {
#ifdef _WIN32
    return CreateEventW(NULL, TRUE, FALSE, NULL);
#else
    return (void*)(intptr_t)eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#endif
}

TARVO_EXPORT void tarvoDlTestSignal(void* handle) {
#ifdef _WIN32
    SetEvent(handle);
#else
    uint64_t one = 1;
    (void)!write((int)(intptr_t)handle, &one, sizeof one);
#endif
}

TARVO_EXPORT void tarvoDlTestClose(void* handle) {
#ifdef _WIN32
    CloseHandle(handle);
#else
    close((int)(intptr_t)handle);
#endif
}
