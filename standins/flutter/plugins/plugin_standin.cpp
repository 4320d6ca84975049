// One stand-in plug-in: its registration function only records that the host called it, so a
// test can check the order of registration. Built once per plug-in, with TARVO_PLUGIN_REGISTER
// naming its function.

#include <flutter_plugin_registrar.h>
#include <flutter_test_driver.h>

#include <string>

#define TARVO_STRINGIFY_TEXT(x) #x
#define TARVO_STRINGIFY(x) TARVO_STRINGIFY_TEXT(x)

extern "C" __declspec(dllexport) void TARVO_PLUGIN_REGISTER(
    FlutterDesktopPluginRegistrarRef registrar) {
    std::string line = "plugin " TARVO_STRINGIFY(TARVO_PLUGIN_REGISTER);
    // A registrar without a messenger is not one the engine handed out.
    if (!registrar || !FlutterDesktopPluginRegistrarGetMessenger(registrar)) {
        line += " without a registrar";
    }
    TarvoFlutterDriverNote(line.c_str());
}
