/*
 * Implements the engine behind the Flutter desktop C API. Each engine adds itself to a
 * process-wide list so the driver can reach the newest live one, and it owns a reference-counted
 * messenger that can outlive it. Channel handlers, plug-in registrars, pending response handles
 * and a short log of recent events all sit behind one engine mutex. Messages from the driver enter
 * through TarvoFlutterDriverDeliver and deliver, which give the channel's handler a response
 * handle; respond takes that handle back once and passes the answer to the driver's reply.
 * Outgoing messages go through send to the Driver, and the C entry points take the messenger's
 * recursive lock so the engine cannot be torn down in the middle of a call.
 */
#include "engine.h"

#include <flutter/standard_method_codec.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <mutex>
#include <utility>

#include "driver.h"
#include "hex.h"

namespace tarvo::flutter_standin {
namespace {

// Recursive: a handler run under it may create or destroy an engine.
std::recursive_mutex& registryMutex() {
    // A function-local static is built on first use, so the lock works no matter which static
    // objects were set up first.
    static std::recursive_mutex mutex;
    return mutex;
}
// Kept in creation order, and destruction removes by value, so the back is always the most
// recently created engine that is still alive; read and written only under registryMutex.
std::vector<FlutterDesktopEngine*>& liveEngines() {
    static std::vector<FlutterDesktopEngine*> engines;
    return engines;
}

// Cap on events_: once it holds this many, each new event pushes out the oldest.
constexpr size_t kRecentEvents = 16;

// Each wide unit becomes exactly one byte, so the output is as long as the input.
std::string narrow(const std::wstring& text) {
    // Paths in the project are ASCII in practice; anything else is shown as '?'.
    std::string out;
    for (wchar_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// Packs the project into a standard-codec method call named "project" whose argument is a map of
// the three paths, the entrypoint and the argument list; the constructor logs the encoded bytes as
// hex.
std::vector<uint8_t> encodeProject(const FlutterDesktopEngine::Project& project) {
    flutter::EncodableList arguments;
    for (const std::string& argument : project.arguments) {
        arguments.emplace_back(argument);
    }
    flutter::EncodableMap map{
        {flutter::EncodableValue("assets"), flutter::EncodableValue(narrow(project.assetsPath))},
        {flutter::EncodableValue("icu"), flutter::EncodableValue(narrow(project.icuDataPath))},
        {flutter::EncodableValue("aot"), flutter::EncodableValue(narrow(project.aotLibraryPath))},
        {flutter::EncodableValue("entrypoint"), flutter::EncodableValue(project.entrypoint)},
        {flutter::EncodableValue("arguments"), flutter::EncodableValue(arguments)},
    };
    const auto& codec = flutter::StandardMethodCodec::GetInstance();
    flutter::MethodCall<flutter::EncodableValue> call(
        "project", std::make_unique<flutter::EncodableValue>(std::move(map)));
    // EncodeMethodCall returns the bytes through a unique_ptr; dereferencing it copies them into
    // the returned vector before that temporary is freed at the end of the statement.
    return *codec.EncodeMethodCall(call);
}

}  // namespace

// The registry lock is recursive, so TarvoFlutterDriverDeliver can call this while it already
// holds the lock. The pointer is valid only while that engine lives, so a caller that uses it
// after this returns must hold registryMutex itself, as TarvoFlutterDriverDeliver does.
FlutterDesktopEngine* currentEngine() {
    std::lock_guard<std::recursive_mutex> lock(registryMutex());
    return liveEngines().empty() ? nullptr : liveEngines().back();
}

}  // namespace tarvo::flutter_standin

using tarvo::flutter_standin::Driver;
using tarvo::flutter_standin::toHex;

// The messenger starts with one reference, which belongs to this engine and is released at the end
// of the destructor; a plug-in that adds its own reference keeps the messenger alive and finds its
// engine null afterwards.
FlutterDesktopEngine::FlutterDesktopEngine(Project project)
    : project_(std::move(project)), messenger_(new FlutterDesktopMessenger) {
    messenger_->engine = this;
    {
        std::lock_guard<std::recursive_mutex> lock(tarvo::flutter_standin::registryMutex());
        // From here on this engine is the one currentEngine returns.
        tarvo::flutter_standin::liveEngines().push_back(this);
    }
    // project_ is logged here because the parameter has already been moved from.
    Driver::instance().log("engine " + toHex(tarvo::flutter_standin::encodeProject(project_)));
}

// Teardown order matters: the driver is stopped first so it sends nothing more here, then the
// engine leaves the registry, then the messenger is cut loose, and only then are plug-ins told and
// their registrars freed.
FlutterDesktopEngine::~FlutterDesktopEngine() {
    Driver::instance().stop(this);
    {
        std::lock_guard<std::recursive_mutex> lock(tarvo::flutter_standin::registryMutex());
        auto& engines = tarvo::flutter_standin::liveEngines();
        engines.erase(std::remove(engines.begin(), engines.end(), this), engines.end());
    }
    {
        // Taking the messenger's lock waits for any C call that is using the engine right now.
        // Calls that come later see a null engine and return without touching it.
        std::lock_guard<std::recursive_mutex> lock(messenger_->mutex);
        messenger_->engine = nullptr;
    }
    // Plug-ins drop their wrappers before the registrars go.
    std::map<std::string, std::unique_ptr<FlutterDesktopPluginRegistrar>> registrars;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The registrars are moved out under mutex_ and the handlers run without it. mutex_ is not
        // recursive, so a handler that calls back into the engine, for example to clear a channel
        // handler, would otherwise deadlock.
        registrars.swap(registrars_);
    }
    for (auto& [name, registrar] : registrars) {
        // Registrars are visited in name order, because registrars_ is a std::map, and each
        // handler in a registrar runs once.
        for (FlutterDesktopOnPluginRegistrarDestroyed handler : registrar->destructionHandlers) {
            handler(registrar.get());
        }
    }
    // Registrars are freed only after every handler on every registrar has run, so a handler may
    // still look at another plug-in's registrar.
    registrars.clear();
    // Handles that were never answered are freed here, and their reply functions never run.
    for (const FlutterDesktopMessageResponseHandle* handle : pending_) {
        delete handle;
    }
    Driver::instance().log("engine-destroyed");
    // Drops the engine's own reference. The messenger is deleted now only if no plug-in added one.
    FlutterDesktopMessengerRelease(messenger_);
}

// There is one registrar per name. The first request creates it, and later requests return the
// same pointer for as long as the engine lives.
FlutterDesktopPluginRegistrarRef FlutterDesktopEngine::registrar(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex_);
    // operator[] inserts an empty pointer for a new name, and that pointer is filled in below.
    auto& registrar = registrars_[name];
    if (registrar) {
        return registrar.get();
    }
    registrar = std::make_unique<FlutterDesktopPluginRegistrar>();
    registrar->engine = this;
    registrar->name = name;
    FlutterDesktopPluginRegistrarRef result = registrar.get();
    // The log call runs without mutex_ held. The pointer stays valid because registrars are freed
    // only in the destructor.
    lock.unlock();
    Driver::instance().log("registrar " + name);
    return result;
}

// A non-null callback replaces any earlier handler on the channel; a null callback removes it, and
// a later deliver on that channel then answers empty.
void FlutterDesktopEngine::setHandler(const std::string& channel,
                                      FlutterDesktopMessageCallback callback, void* userData) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (callback) {
            handlers_[channel] = Handler{callback, userData};
        } else {
            handlers_.erase(channel);
        }
    }
    Driver::instance().log((callback ? "handler " : "handler-removed ") + channel);
    // recordEvent takes mutex_ itself, so it has to be called after the locked scope closes.
    recordEvent((callback ? "channel " : "channel removed ") + channel);
}

// The response handle is created and entered in pending_ before the handler is looked up. That way
// even a channel with no handler answers through respond, which fires the reply and frees the
// handle.
void FlutterDesktopEngine::deliver(const std::string& channel, std::vector<uint8_t> message,
                                   Reply reply) {
    Handler handler{nullptr, nullptr};
    auto* handle = new FlutterDesktopMessageResponseHandle;
    handle->channel = channel;
    handle->reply = std::move(reply);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = handlers_.find(channel);
        if (found != handlers_.end()) {
            handler = found->second;
        }
        // Ids start at 1 and go up by one for each delivered message.
        handle->id = nextResponseId_++;
        pending_.insert(handle);
    }
    recordEvent("call " + channel + " " + describeCall(message.data(), message.size()));
    // No handler: the answer is empty (size 0), which describeReply records as "not implemented".
    if (!handler.callback) {
        respond(handle, nullptr, 0);
        return;
    }
    // The data pointer refers to this call's own vector and is valid only while the handler runs.
    // The handle is on the heap and listed in pending_, so the handler may answer it later.
    FlutterDesktopMessage desktopMessage{sizeof(FlutterDesktopMessage), channel.c_str(),
                                         message.data(), message.size(), handle};
    // The handler is called without mutex_ held, so it may call respond or setHandler before it
    // returns.
    handler.callback(messenger_, &desktopMessage, handler.userData);
}

// pending_ records which handles are still unanswered. Removing the handle from it hands ownership
// to owned, which frees the handle when this method returns.
void FlutterDesktopEngine::respond(const FlutterDesktopMessageResponseHandle* handle,
                                   const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second answer, or one for a handle that is not ours, is dropped: the real engine
        // would read freed memory here.
        if (pending_.erase(handle) == 0) {
            std::cerr << "flutter: a response handle was answered twice or is unknown; the "
                         "answer is dropped"
                      << std::endl;
            Driver::instance().log("misuse stale-response-handle");
            return;
        }
    }
    std::unique_ptr<const FlutterDesktopMessageResponseHandle> owned(handle);
    // The thread check comes after ownership is taken, so an answer from the wrong thread is
    // reported but still delivered.
    checkThread("reply", owned->channel);
    recordEvent("reply " + owned->channel + " " + describeReply(data, size));
    if (owned->reply) {
        owned->reply(data, size);
    }
}

// Nothing on the far side answers, so a requested reply always gets (nullptr, 0). It is posted to
// the UI thread rather than called here, so the caller receives it later, as it would from a
// running engine.
void FlutterDesktopEngine::send(const std::string& channel, const uint8_t* message, size_t size,
                                Reply reply) {
    checkThread("send", channel);
    recordEvent("send " + channel + " " + describeCall(message, size));
    Driver::instance().outbound(channel, message, size);
    if (reply) {
        // If the post is refused because the view is gone, the reply is dropped and never runs.
        postToUiThread([reply = std::move(reply)] { reply(nullptr, 0); });
    }
}

// offThreadReported_ is keyed only by channel, so a send and a reply on the same channel share one
// report. For example, an off-thread send on "a" is reported, and a later off-thread reply on "a"
// is not.
void FlutterDesktopEngine::checkThread(const char* what, const std::string& channel) {
    if (onPlatformThread()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!offThreadReported_.insert(channel).second) {
            return;
        }
    }
    std::cerr << "flutter: channel '" << channel << "': a " << what
              << " from a thread other than the platform thread; channel traffic must stay on "
                 "the platform thread, or messages may be lost"
              << std::endl;
    Driver::instance().log(std::string("misuse off-thread-") + what + " " + channel);
    recordEvent(std::string("off-thread ") + what + " " + channel);
}

// Only one callback is kept: a new call replaces one that has not fired yet, and a null callback
// clears it.
void FlutterDesktopEngine::setNextFrameCallback(VoidCallback callback, void* userData) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        nextFrameCallback_ = callback;
        nextFrameUserData_ = userData;
    }
}

// The callback fires once. It is swapped out under the lock, so it runs on at most one frame, and
// it runs outside the lock so it may register the next callback.
void FlutterDesktopEngine::frameDrawn() {
    VoidCallback callback;
    void* userData;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callback = std::exchange(nextFrameCallback_, nullptr);
        userData = std::exchange(nextFrameUserData_, nullptr);
    }
    Driver::instance().log("frame");
    if (callback) {
        callback(userData);
    }
}

// The poster is copied under the lock and called outside it. With no poster (headless, or before a
// view exists, or after its controller cleared it) the task runs at once on the caller's thread.
// With a poster, the task moves to the heap and the poster owns it once it accepts.
bool FlutterDesktopEngine::postToUiThread(Task task) {
    std::function<bool(Task*)> poster;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        poster = uiPoster_;
    }
    if (!poster) {
        task();
        return true;
    }
    auto* owned = new Task(std::move(task));
    // A refused post leaves the task with this method, which frees it without running it.
    if (!poster(owned)) {
        delete owned;  // the view is gone: nothing left to run it for
        return false;
    }
    return true;
}

void FlutterDesktopEngine::setUiPoster(std::function<bool(Task*)> poster) {
    std::lock_guard<std::mutex> lock(mutex_);
    uiPoster_ = std::move(poster);
}

// Names come back sorted, because handlers_ is a std::map.
std::vector<std::string> FlutterDesktopEngine::channels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, handler] : handlers_) {
        names.push_back(name);
    }
    return names;
}

// Returns a copy so the caller can walk the list without holding the engine's lock.
std::deque<std::string> FlutterDesktopEngine::recentEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Keeps only the last kRecentEvents entries; for example, the 17th event pushes out the first. The
// observer is called outside the lock, so it may call channels or recentEvents.
void FlutterDesktopEngine::recordEvent(const std::string& text) {
    std::function<void()> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(text);
        while (events_.size() > tarvo::flutter_standin::kRecentEvents) {
            events_.pop_front();
        }
        observer = statusObserver_;
    }
    if (observer) {
        observer();
    }
}

void FlutterDesktopEngine::setStatusObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    statusObserver_ = std::move(observer);
}

// On Windows the driver is not started here; the view starts it when it handles its first frame
// message. Either way this returns true.
bool FlutterDesktopEngine::run() {
    running_ = true;
#if !defined(_WIN32)
    // Headless: nothing draws frames, so commands are taken from the start.
    Driver::instance().start(this);
#endif
    return true;
}

// The checks run in order: a valid method call gives its name, then a first byte of 0 or 1 marks a
// success or error envelope, which is how events travel. Anything else is shown by its length; an
// undecodable 5-byte message starting with 7 gives "(5 bytes)".
std::string FlutterDesktopEngine::describeCall(const uint8_t* data, size_t size) const {
    if (size == 0) {
        return "(end of stream)";
    }
    const auto& codec = flutter::StandardMethodCodec::GetInstance();
    if (auto call = codec.DecodeMethodCall(data, size)) {
        return call->method_name();
    }
    if (data[0] == 0) {
        return "(event)";
    }
    if (data[0] == 1) {
        return "(error event)";
    }
    std::string text = "(";
    text += std::to_string(size);
    text += " bytes)";
    return text;
}

// An empty reply is what deliver sends when a channel has no handler. Otherwise the first byte of
// the standard codec's envelope tells success (0) from error (1).
std::string FlutterDesktopEngine::describeReply(const uint8_t* data, size_t size) const {
    if (size == 0) {
        return "not implemented";
    }
    return data[0] == 0 ? "success" : data[0] == 1 ? "error" : "malformed";
}

#if defined(_WIN32)
// Delegates are copied under the lock and called without it, so a delegate may register or
// unregister others. Every delegate sees every message, even after one has handled it; only the
// first one to return true sets *result.
bool FlutterDesktopEngine::handleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                    LPARAM lparam, LRESULT* result) {
    std::vector<WindowProcDelegate> delegates;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [name, registrar] : registrars_) {
            delegates.insert(delegates.end(), registrar->windowProcDelegates.begin(),
                             registrar->windowProcDelegates.end());
        }
    }
    bool handled = false;
    for (const WindowProcDelegate& delegate : delegates) {
        LRESULT answer = 0;
        if (delegate.callback(hwnd, message, wparam, lparam, delegate.userData, &answer) &&
            !handled) {
            handled = true;
            *result = answer;
        }
    }
    return handled;
}
#endif

// --- C entry points that need no window ---

extern "C" {

// Returns null when the properties or either required path are missing. A null or empty entrypoint
// becomes "main", and null argument entries become empty strings.
FlutterDesktopEngineRef FlutterDesktopEngineCreate(
    const FlutterDesktopEngineProperties* engine_properties) {
    if (!engine_properties || !engine_properties->assets_path ||
        !engine_properties->icu_data_path) {
        return nullptr;
    }
    FlutterDesktopEngine::Project project;
    project.assetsPath = engine_properties->assets_path;
    project.icuDataPath = engine_properties->icu_data_path;
    if (engine_properties->aot_library_path) {
        project.aotLibraryPath = engine_properties->aot_library_path;
    }
    project.entrypoint =
        engine_properties->dart_entrypoint && engine_properties->dart_entrypoint[0] != '\0'
            ? engine_properties->dart_entrypoint
            : "main";
    // An argc of zero or less gives no arguments, and argv is read only at indexes below argc.
    for (int i = 0; i < engine_properties->dart_entrypoint_argc; ++i) {
        const char* argument = engine_properties->dart_entrypoint_argv[i];
        project.arguments.emplace_back(argument ? argument : "");
    }
    return new FlutterDesktopEngine(std::move(project));
}

// Deleting null does nothing; otherwise the destructor above runs, and this always reports
// success.
bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine) {
    delete engine;
    return true;
}

// The entry point given here is ignored; the one from the creation properties is what the project
// holds.
bool FlutterDesktopEngineRun(FlutterDesktopEngineRef engine, const char* /*entry_point*/) {
    return engine && engine->run();
}

FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(
    FlutterDesktopEngineRef engine, const char* plugin_name) {
    if (!engine || !plugin_name) {
        return nullptr;
    }
    return engine->registrar(plugin_name);
}

FlutterDesktopMessengerRef FlutterDesktopEngineGetMessenger(FlutterDesktopEngineRef engine) {
    return engine ? engine->messenger() : nullptr;
}

void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine, VoidCallback callback,
                                              void* user_data) {
    if (engine) {
        engine->setNextFrameCallback(callback, user_data);
    }
}

void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef /*engine*/) {}

// Nothing is processed, and the largest uint64_t is returned whatever the engine is.
uint64_t FlutterDesktopEngineProcessMessages(FlutterDesktopEngineRef /*engine*/) {
    return UINT64_MAX;
}

FlutterDesktopTextureRegistrarRef FlutterDesktopEngineGetTextureRegistrar(
    FlutterDesktopEngineRef /*engine*/) {
    return nullptr;
}

// A null engine counts as not the platform thread.
bool FlutterDesktopEngineIsPlatformThread(FlutterDesktopEngineRef engine) {
    return engine && engine->onPlatformThread();
}

// on_cancel runs only when a view's poster refuses the task. With no view, the callback runs at
// once on the caller's thread.
void FlutterDesktopEnginePostPlatformThreadTask(FlutterDesktopEngineRef engine,
                                                VoidCallback callback, VoidCallback on_cancel,
                                                void* user_data) {
    if (!engine || !callback) {
        return;
    }
    if (!engine->postToUiThread([callback, user_data] { callback(user_data); }) && on_cancel) {
        on_cancel(user_data);
    }
}

FlutterDesktopTextureRegistrarRef FlutterDesktopRegistrarGetTextureRegistrar(
    FlutterDesktopPluginRegistrarRef /*registrar*/) {
    return nullptr;
}

// No textures are drawn here: every texture is refused.
int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(
    FlutterDesktopTextureRegistrarRef /*texture_registrar*/,
    const FlutterDesktopTextureInfo* /*info*/) {
    return -1;
}

// The callback runs at once, on the caller's thread.
void FlutterDesktopTextureRegistrarUnregisterExternalTexture(
    FlutterDesktopTextureRegistrarRef /*texture_registrar*/, int64_t /*texture_id*/,
    void (*callback)(void* user_data), void* user_data) {
    // Nothing holds the texture, so whatever its owner keeps for it can go now.
    if (callback) {
        callback(user_data);
    }
}

bool FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(
    FlutterDesktopTextureRegistrarRef /*texture_registrar*/, int64_t /*texture_id*/) {
    return false;
}

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(
    FlutterDesktopPluginRegistrarRef registrar) {
    return registrar ? registrar->engine->messenger() : nullptr;
}

// The same function pointer is stored only once, however often it is set; different pointers all
// run when the engine is destroyed.
void FlutterDesktopPluginRegistrarSetDestructionHandler(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopOnPluginRegistrarDestroyed callback) {
    if (!registrar || !callback) {
        return;
    }
    // Each module's registrar manager sets one; keep them all.
    auto& handlers = registrar->destructionHandlers;
    if (std::find(handlers.begin(), handlers.end(), callback) == handlers.end()) {
        handlers.push_back(callback);
    }
}

// No reply is requested, so send posts nothing back.
bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel,
                                 const uint8_t* message, size_t message_size) {
    return FlutterDesktopMessengerSendWithReply(messenger, channel, message, message_size, nullptr,
                                                nullptr);
}

// The messenger's lock is held across send, so the engine's destructor cannot clear the engine
// until send returns; after that, this returns false.
bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                          const uint8_t* message, size_t message_size,
                                          FlutterDesktopBinaryReply reply, void* user_data) {
    if (!messenger || !channel) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(messenger->mutex);
    if (!messenger->engine) {
        return false;
    }
    FlutterDesktopEngine::Reply replyFunction;
    if (reply) {
        replyFunction = [reply, user_data](const uint8_t* data, size_t size) {
            reply(data, size, user_data);
        };
    }
    messenger->engine->send(channel, message, message_size, std::move(replyFunction));
    return true;
}

// An answer that arrives after the engine is gone is dropped. Its handle was already freed by the
// destructor.
void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef messenger,
                                         const FlutterDesktopMessageResponseHandle* handle,
                                         const uint8_t* data, size_t data_length) {
    if (!messenger || !handle) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(messenger->mutex);
    if (messenger->engine) {
        messenger->engine->respond(handle, data, data_length);
    }
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                        FlutterDesktopMessageCallback callback, void* user_data) {
    if (!messenger || !channel) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(messenger->mutex);
    if (messenger->engine) {
        messenger->engine->setHandler(channel, callback, user_data);
    }
}

// Each AddRef needs a matching Release.
FlutterDesktopMessengerRef FlutterDesktopMessengerAddRef(FlutterDesktopMessengerRef messenger) {
    if (messenger) {
        messenger->references.fetch_add(1);
    }
    return messenger;
}

void FlutterDesktopMessengerRelease(FlutterDesktopMessengerRef messenger) {
    // fetch_sub returns the old count, so 1 means this call released the last reference.
    if (messenger && messenger->references.fetch_sub(1) == 1) {
        delete messenger;
    }
}

// While the host holds this lock, the engine cannot be cleared. Calls on the same thread still get
// through because the mutex is recursive. Each Lock must be paired with Unlock.
FlutterDesktopMessengerRef FlutterDesktopMessengerLock(FlutterDesktopMessengerRef messenger) {
    if (messenger) {
        messenger->mutex.lock();
    }
    return messenger;
}

void FlutterDesktopMessengerUnlock(FlutterDesktopMessengerRef messenger) {
    if (messenger) {
        messenger->mutex.unlock();
    }
}

bool FlutterDesktopMessengerIsAvailable(FlutterDesktopMessengerRef messenger) {
    if (!messenger) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(messenger->mutex);
    return messenger->engine != nullptr;
}

// A null message is accepted only with size zero. The registry lock is held for the whole
// delivery, so the engine's destructor blocks at its own registry step until this returns.
bool TarvoFlutterDriverDeliver(const char* channel, const uint8_t* message, size_t message_size,
                               FlutterDesktopBinaryReply reply, void* user_data) {
    if (!channel || (!message && message_size > 0)) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(tarvo::flutter_standin::registryMutex());
    FlutterDesktopEngine* engine = tarvo::flutter_standin::currentEngine();
    if (!engine) {
        return false;
    }
    // The bytes are copied because deliver takes its own vector. With a null message and size zero
    // the range is empty.
    std::vector<uint8_t> bytes(message, message + message_size);
    engine->deliver(channel, std::move(bytes),
                    [reply, user_data](const uint8_t* data, size_t size) {
                        if (reply) {
                            reply(data, size, user_data);
                        }
                    });
    return true;
}

// Always reports success.
bool TarvoFlutterDriverSetOutboundObserver(TarvoFlutterDriverOutbound observer, void* user_data) {
    Driver::instance().setOutboundObserver(observer, user_data);
    return true;
}

// A null text is recorded as empty. The line goes into the current engine's recent events only
// when an engine exists.
void TarvoFlutterDriverNote(const char* text) {
    std::string line = text ? text : "";
    Driver::instance().log("note " + line);
    if (FlutterDesktopEngine* engine = tarvo::flutter_standin::currentEngine()) {
        engine->recordEvent(line);
    }
}

}  // extern "C"
