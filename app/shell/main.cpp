/*
 * Starts the app: sets up console output and COM, passes the command line to the UI, creates the
 * main window with any deep link taken from it, and runs the message loop until the window is
 * closed.
 */
#include <flutter/dart_project.h>
#include <objbase.h>
#include <windows.h>

#include <cstdlib>

#include "app/shell/arguments.h"
#include "app/shell/console.h"
#include "app/shell/flutter_window.h"

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
    // Only a run under a debugger gets a console of its own; otherwise output goes wherever the
    // starter put the standard streams.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) {
        corvel::CreateAndAttachConsole();
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    flutter::DartProject project(L"data");
    std::vector<std::string> arguments = corvel::GetCommandLineArguments();
    // The link is picked out before the arguments are moved into the project.
    std::string initialDeepLink = corvel::FirstDeepLink(arguments);
    project.set_dart_entrypoint_arguments(std::move(arguments));

    corvel::FlutterWindow window(project);
    // The link must be set before Create, which hands it to a running instance.
    window.SetInitialDeepLink(std::move(initialDeepLink));
    if (!window.Create(L"Corvel", {10, 10}, {384, 728})) {
        // A second instance hands its link to the running one and exits successfully.
        return window.AlreadyRunning() ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    // Destroying the window then posts the quit message that ends the loop below.
    window.SetQuitOnClose(true);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    CoUninitialize();
    return EXIT_SUCCESS;
}
